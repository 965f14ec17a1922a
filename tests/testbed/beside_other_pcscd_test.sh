#!/usr/bin/env bash
# The test bed beside another pcscd. A plain pcscd (the machine's reader configuration, a
# /run/pcscd of its own) runs first; `scripts/testbed start` then brings up the test bed's own
# pcscd with all its readers, a PC/SC test passes against it, neither daemon lists the other's
# readers, and the other pcscd (and the machine's own, when one runs) still runs and answers
# afterwards. The test bed is left as found: running if it ran (with the mark of the run that
# started it), else stopped.
#   beside_other_pcscd_test.sh SOURCE_FOLDER PCSC_TEST_PROGRAM
set -euo pipefail
root="$1"
pcsc_test="$2"
testbed="$root/scripts/testbed"
[ "$(id -u)" -eq 0 ] || { echo "a mount namespace needs root: skipped"; exit 77; }
# Without a private mount namespace (no CAP_SYS_ADMIN, or a chroot) the test bed runs on the
# machine's socket, and no second pcscd can run beside it.
why="$(unshare --mount --propagation private true 2>&1)" ||
  { echo "no private mount namespace here ($why): skipped"; exit 77; }

source "$(dirname "${BASH_SOURCE[0]}")/as_found.sh"
work="$(mktemp -d)"
other_pid=""
remember_testbed
machine_pid="$({ tr -dc 0-9 </run/pcscd/pcscd.pid; } 2>/dev/null || true)"
# Only a pcscd this run sees is the machine's: another checkout's test bed on the machine's socket
# (a run without namespaces) writes that pid file too (velqor-pcscd, stopped and started by its own
# tests), and from a pid namespace of this run's own its pid is no process at all.
if [ -n "$machine_pid" ] && [ "$(cat "/proc/$machine_pid/comm" 2>/dev/null)" != pcscd ]; then machine_pid=""; fi

cleanup() {
  local status=$?
  if [ -n "$other_pid" ]; then
    kill "$other_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$other_pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$other_pid" 2>/dev/null || true  # one that ignored TERM does not outlive the test
  fi
  restore_testbed >/dev/null || status=1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# True when a pcscd answers on the socket (SCardEstablishContext succeeds).
answers() {
  PCSCLITE_CSOCK_NAME="$1" python3 -c '
import ctypes, sys
pcsc = ctypes.CDLL("libpcsclite.so.1")
context = ctypes.c_long()
code = pcsc.SCardEstablishContext(2, None, None, ctypes.byref(context)) & 0xFFFFFFFF
if code == 0:
    pcsc.SCardReleaseContext(context)
sys.exit(0 if code == 0 else 1)'
}
readers_of() { PCSCLITE_CSOCK_NAME="$1" opensc-tool --list-readers 2>/dev/null || true; }

# The other pcscd: started plainly, under its usual name and with the machine's configuration; in a
# namespace of its own so that its socket is not the machine's, and with its USB drivers' bundles
# emptied so that it takes no real reader from the machine's pcscd while the test runs.
stop_found_testbed
mkdir -p "$work/run" "$work/empty"
unshare --mount --propagation private sh -c '
  set -e
  mkdir -p /run/pcscd
  mount --bind "$1" /run/pcscd
  for bundle in /usr/lib/pcsc/drivers/*.bundle; do
    [ -d "$bundle" ] && mount --bind "$2" "$bundle"
  done
  exec pcscd --foreground' sh "$work/run" "$work/empty" </dev/null >"$work/other.log" 2>&1 &
other_pid=$!
other="$work/run/pcscd.comm"
deadline=$((SECONDS + 30))
until answers "$other"; do
  kill -0 "$other_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] ||
    { cat "$work/other.log" >&2; fail "the other pcscd did not answer"; }
  sleep 0.05
done

"$testbed" start || fail "scripts/testbed start beside another pcscd"
socket="$("$testbed" socket)"
status="$("$testbed" status)"
echo "$status"
testbed_pid="$(sed -nE 's/.*pid ([0-9]+), socket .*/\1/p' <<<"$status")"
[ -n "$testbed_pid" ] && [ "$testbed_pid" != "$other_pid" ] || fail "the test bed's pcscd is the other one"
grep -qF "socket $socket " <<<"$status" || fail "status does not name the test bed's socket"
grep -qF "$("$testbed" reader chip 1)" <<<"$status" || fail "status does not list the test bed's readers"

PCSCLITE_CSOCK_NAME="$socket" "$pcsc_test" --gtest_brief=1 || fail "the PC/SC test against the test bed"

kill -0 "$other_pid" 2>/dev/null || fail "the other pcscd stopped"
answers "$other" || fail "the other pcscd no longer answers"
if readers_of "$other" | grep -q "Velqor"; then fail "the other pcscd lists the test bed's readers"; fi
if readers_of "$socket" | grep -q "Virtual PCD"; then fail "the test bed lists the machine's readers"; fi
if [ -n "$machine_pid" ]; then
  kill -0 "$machine_pid" 2>/dev/null || fail "the machine's pcscd ($machine_pid) stopped"
fi

"$testbed" stop
kill -0 "$other_pid" 2>/dev/null || fail "scripts/testbed stop stopped the other pcscd"
answers "$other" || fail "the other pcscd no longer answers after scripts/testbed stop"
echo "the test bed ran beside pcscd $other_pid, which still runs"
