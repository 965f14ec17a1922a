#!/usr/bin/env bash
# The test bed where a new user meets it: the places where it must run, and those where it must
# say at once why it cannot. Run as root, holding the machine's test bed lock; each scenario leaves
# the test bed and any pcscd it started stopped.
#   tests/testbed/scenarios.sh BUILD SCENARIO...
# BUILD is a build folder of this checkout whose e2e tests run in the scenarios that say so.
#   no-namespace   root without CAP_SYS_ADMIN (as in most CI containers), no pcscd: the test bed
#                  runs on the machine's socket, status says so, the e2e tests pass, and the test
#                  needing a second pcscd is skipped
#   refused        root without CAP_SYS_ADMIN beside a running pcscd: `start`, `check` and
#                  scripts/test end within a minute with one line naming what is missing
#   beside-pcscd   a pcscd of the machine runs: the test bed runs beside it, the e2e tests pass,
#                  and the machine's pcscd still runs and answers afterwards
#   removed-build  build/ removed while the test bed runs (REMOVES THIS CHECKOUT'S build/): stop
#                  ends the daemon, a later start serves the readers
#   cards          the readers take cards on sockets of their own (mode 0600, root's for a test bed
#                  root started) and listen on no network port
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
testbed="$root/scripts/testbed"
build="$1"
shift
[ "$(id -u)" -eq 0 ] || { echo "the scenarios start and stop pcscd: run them as root" >&2; exit 2; }

machine_pid=""
cleanup() {
  "$testbed" stop >/dev/null 2>&1 || true
  if [ -n "$machine_pid" ]; then
    kill "$machine_pid" 2>/dev/null || true
    wait "$machine_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
say() { echo "== $*"; }
# Runs a command without CAP_SYS_ADMIN in any of its capability sets, as a CI container's root.
unprivileged() { capsh --drop=cap_sys_admin -- -c '"$@"' unprivileged "$@"; }

machine_pcscd_start() {
  [ -S /run/pcscd/pcscd.comm ] && fail "a pcscd of the machine already runs; stop it first"
  pcscd --foreground >/tmp/velqor-scenario-machine-pcscd.log 2>&1 &
  machine_pid=$!
  for _ in $(seq 200); do [ -S /run/pcscd/pcscd.comm ] && return 0; sleep 0.05; done
  fail "the machine's pcscd did not start"
}

machine_pcscd_stop() {
  kill "$machine_pid"
  wait "$machine_pid" 2>/dev/null || true
  machine_pid=""
}

e2e() {
  ctest --test-dir "$build" -L e2e --output-on-failure -j 2 --repeat until-pass:2 "$@"
}

no_namespace() {
  say "no CAP_SYS_ADMIN, no pcscd"
  [ -S /run/pcscd/pcscd.comm ] && fail "a pcscd of the machine runs; this scenario needs none"
  unprivileged "$testbed" start
  local status
  status="$(unprivileged "$testbed" status)"
  echo "$status"
  grep -q "on the machine's socket /run/pcscd/pcscd.comm: no private mount namespace" <<<"$status" ||
    fail "status does not say the test bed runs on the machine's socket"
  unprivileged ctest --test-dir "$build" -L e2e --output-on-failure -j 2 --repeat until-pass:2 |
    tee /tmp/velqor-scenario-no-namespace.log
  grep -qE 'test_testbed_beside_pcscd .*Skipped' /tmp/velqor-scenario-no-namespace.log ||
    fail "the test needing a second pcscd was not skipped"
  unprivileged "$testbed" stop
  [ ! -S /run/pcscd/pcscd.comm ] || fail "the machine's socket outlived the test bed"
}

# Runs the command without CAP_SYS_ADMIN; it must fail within a minute, saying why. Its output.
refused_in_time() {
  local started=$SECONDS output
  if output="$(unprivileged timeout 60 "$@" 2>&1)"; then fail "$* succeeded without a test bed"; fi
  echo "${*##*/} -> $(tail -n 3 <<<"$output")" >&2
  [ $((SECONDS - started)) -lt 60 ] || fail "$* took $((SECONDS - started)) s"
  grep -q "no private mount namespace here .* while the machine's pcscd serves" <<<"$output" ||
    fail "$* does not say why"
  printf '%s\n' "$output"
}

refused() {
  say "no CAP_SYS_ADMIN beside a running pcscd"
  machine_pcscd_start
  refused_in_time "$testbed" start >/dev/null
  refused_in_time "$testbed" check >/dev/null
  local said
  said="$(refused_in_time "$root/scripts/test")"
  grep -q '^test bed: FAILED: the test bed cannot start' <<<"$said" || fail "scripts/test's summary does not name the test bed"
  [ "$(grep -c "no private mount namespace here" <<<"$said")" = 1 ] || fail "scripts/test says why more than once: $said"
  kill -0 "$machine_pid" || fail "the machine's pcscd stopped"
  machine_pcscd_stop
}

beside_pcscd() {
  say "beside a pcscd of the machine"
  machine_pcscd_start
  "$testbed" start
  "$testbed" status
  e2e
  kill -0 "$machine_pid" || fail "the machine's pcscd stopped"
  PCSCLITE_CSOCK_NAME=/run/pcscd/pcscd.comm opensc-tool --list-readers | grep -q Velqor &&
    fail "the machine's pcscd lists the test bed's readers"
  "$testbed" stop
  kill -0 "$machine_pid" || fail "scripts/testbed stop stopped the machine's pcscd"
  machine_pcscd_stop
}

removed_build() {
  say "build/ removed while the test bed runs"
  "$testbed" start
  local pid
  pid="$("$testbed" status | sed -nE 's/.*pid ([0-9]+), socket .*/\1/p')"
  rm -rf "$root/build"
  "$testbed" status >/dev/null || fail "status lost the test bed's pcscd"
  "$testbed" stop
  [ ! -e "/proc/$pid" ] || [ -z "$(tr -d '\0' <"/proc/$pid/cmdline" 2>/dev/null)" ] || fail "pcscd $pid still runs after stop"
  "$testbed" start || fail "start after build/ was removed"
  "$testbed" status
  "$testbed" stop
}

cards() {
  say "cards on sockets of root's alone, no network port"
  env -u SUDO_UID "$testbed" start
  local port pid socket_folder
  pid="$("$testbed" status | sed -nE 's/.*pid ([0-9]+), socket .*/\1/p')"
  socket_folder="$(dirname "$("$testbed" socket)")"
  if ss -Htlnp | grep -q "pid=$pid,"; then fail "the test bed's pcscd listens on a network port"; fi
  for port in $("$testbed" readers | cut -f3); do
    [ "$(stat -c '%F %a %U' "$socket_folder/vpcd-$port")" = "socket 600 root" ] ||
      fail "the card socket of slot $port: $(stat -c '%F %a %U' "$socket_folder/vpcd-$port")"
  done
  echo "every slot takes cards on a socket of root's alone; no network port"
  "$testbed" stop
}

for scenario in "$@"; do
  case "$scenario" in
    no-namespace) no_namespace ;;
    refused) refused ;;
    beside-pcscd) beside_pcscd ;;
    removed-build) removed_build ;;
    cards) cards ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
done
echo "scenarios passed: $*"
