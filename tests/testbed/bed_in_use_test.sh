#!/usr/bin/env bash
# A test bed on the machine's socket (no CAP_SYS_ADMIN) that a running run of a user uses, as others
# meet it: `status` tells another user whom it serves (its socket's owner, not that of the link to
# the machine's socket), `stop` without the run's mark is refused, naming the run and its user, and
# another checkout's start for another user is told to wait for that run, never to stop it. Once the
# run has ended, `stop` stops it. The run is a process of a user id of no account, its mark given at
# the start; in namespaces of the test's own, where the machine's socket is the test's. Then two
# checkouts' starts for two users at the same moment: one serves, the other is refused in one line.
#   bed_in_use_test.sh SOURCE_FOLDER
set -euo pipefail
root="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
testbed="$root/scripts/testbed"
source "$here/another_user_test.sh" "$root" "$0" "$@"
[ -n "$isolated" ] || { echo "no namespaces of the test's own: skipped"; exit 77; }
run_pid=""
cleanup() {
  local status=$?
  [ -z "$run_pid" ] || kill "$run_pid" 2>/dev/null || true
  finish_another_user_test "$status"
}
begin_another_user_test
other="$(free_user_ids 4000101 4000150 1)" || fail "no second free user id"
mkdir -p "$work/second/tests/testbed"
cp -r "$copy/scripts" "$copy/tests/testbed/readers" "$work/second/"
mv "$work/second/readers" "$work/second/tests/testbed/"
daemon_pid() { "$copied" status 2>/dev/null | sed -nE 's/.*pid ([0-9]+), socket .*/\1/p'; }

# The user's run: a process of that user, its mark as scripts/demo makes it.
setpriv --reuid="$user" --regid="$user" --clear-groups sleep infinity &
run_pid=$!
until [ "$(stat -c %u "/proc/$run_pid")" = "$user" ]; do
  kill -0 "$run_pid" 2>/dev/null || fail "the user's run did not start"
  sleep 0.05
done
stat=$(<"/proc/$run_pid/stat")
set -- ${stat##*) }
mark="demo:$run_pid:${20}"
capsh --drop=cap_sys_admin -- -c '"$0" start --owner "$1"' "$copied" "$mark" >/dev/null 2>&1 ||
  fail "the run's test bed did not start on the machine's socket"
pid="$(daemon_pid)"

# who asks | what | what is said must hold | must not hold
cases=(
  "another user|status|serves root and uid $user |serves root alone"
  "root|stop|in use by the run demo (pid $run_pid, user uid $user)|^$"
  "root, under sudo for another user|start another checkout|try again when that run ends|stop it"
)
for case in "${cases[@]}"; do
  IFS='|' read -r who what said unsaid <<<"$case"
  command=(bash "$copied" "$what")
  [ "$what" != "start another checkout" ] ||
    command=(env SUDO_UID="$other" capsh --drop=cap_sys_admin -- -c '"$0" start' "$work/second/scripts/testbed")
  [ "$who" != "another user" ] || command=(setpriv --reuid="$other" --regid="$other" --clear-groups "${command[@]}")
  out="$("${command[@]}" 2>&1)" && fail "$what ($who) succeeded while the run uses the test bed: $out"
  grep -qF -- "$said" <<<"$out" || fail "$what ($who) did not say \"$said\": $out"
  ! grep -q -- "$unsaid" <<<"$out" || fail "$what ($who) said \"$unsaid\": $out"
  [ "$(daemon_pid)" = "$pid" ] || fail "$what ($who) stopped the run's test bed"
  echo "$what ($who), while a run uses the test bed: $(tail -n 1 <<<"$out")"
done

kill "$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=""
"$copied" stop >/dev/null || fail "stop once the run has ended"
[ ! -e "/proc/$pid" ] || fail "stop once the run has ended left pcscd $pid running"
echo "stop once the run has ended: stopped"

# Two checkouts' test beds started at the same moment for two users (root under sudo for each),
# neither with a namespace: one serves, the other is refused in one line, every round. Each start
# waits for the file "go", then both go at once.
declare -A started=()
for round in 1 2 3; do
  rm -f "$work/go"
  for who in "$user|$copied" "$other|$work/second/scripts/testbed"; do
    IFS='|' read -r uid script <<<"$who"
    env SUDO_UID="$uid" capsh --drop=cap_sys_admin -- -c 'until [ -e "$0" ]; do sleep 0.01; done; exec "$1" start' \
      "$work/go" "$script" >/dev/null 2>"$work/start-$uid.err" &
    started[$uid]=$!
  done
  touch "$work/go"
  served=() refused=()
  for uid in "$user" "$other"; do
    if wait "${started[$uid]}"; then served+=("$uid"); else refused+=("$uid"); fi
  done
  [ "${#served[@]}" -eq 1 ] ||
    fail "round $round: ${#served[@]} of two starts at once served: $(cat "$work/start-$user.err" "$work/start-$other.err")"
  said="$(cat "$work/start-${refused[0]}.err")"
  [ "$(wc -l <<<"$said")" -eq 1 ] && grep -q "serves the machine's socket .*: try again" <<<"$said" ||
    fail "round $round: the start refused beside another did not say so in one line: $said"
  "$copied" stop >/dev/null && "$work/second/scripts/testbed" stop >/dev/null || fail "round $round: stop"
  echo "two starts at once, round $round: one served, the other said: $said"
done
