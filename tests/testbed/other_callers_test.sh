#!/usr/bin/env bash
# The test bed with callers other than the one who started it, on a copy of the scripts (a test bed
# of its own; this checkout's test bed is stopped meanwhile, its reader ports being the same, and
# left as found):
# - a caller who is not root with umask 077 starts it, sees its readers and stops it by its mark,
#   also where its lock exists already;
# - another user can neither open the lock nor hold it, not even as it is made, so start and stop
#   never wait on them; a root process that holds it is named by a start or stop that waits;
# - after a root run under umask 077, a test bed a user starts by hand is reachable by that user;
# - a process of another user carrying the daemon's command line is not taken for the daemon: status
#   and owner say none runs, and stop and start leave that process alone;
# - its cards come from the user who started it through sudo and from root alone: another user's
#   card (a vpcd client) is refused on every slot, another user's PC/SC client is refused by the
#   daemon's socket (EACCES), and the daemon listens on no network port, in a mount namespace of its
#   own and on the machine's socket; status says who can be a card, and that the machine's socket is
#   shared with every local user;
# - the checkout reached through a linked path is the same checkout: one socket, and stop by the
#   other path ends the daemon.
#   other_callers_test.sh SOURCE_FOLDER
set -euo pipefail
root="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
testbed="$root/scripts/testbed"
source "$here/another_user_test.sh" "$root" "$0" "$@"
pids=()
cleanup() {
  local status=$?
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # What ran as the other user (a background as_user is a shell whose command outlives a kill of
  # it) ends with the test: that user id had no process before it.
  [ -z "${user:-}" ] || pkill -KILL -U "$user" 2>/dev/null || true
  finish_another_user_test "$status"
}
begin_another_user_test
stop_found_testbed >/dev/null

daemon_pid() { "$copied" status 2>/dev/null | sed -nE 's/.*pid ([0-9]+), socket .*/\1/p'; }
state="$(dirname "$(dirname "$(bash "$copied" socket)")")"

# A caller with umask 077, its mark that of its own shell, twice: without and with the lock there.
for round in "without its lock" "with its lock there"; do
  as_user bash -c 'umask 077
    testbed="$1"
    stat=$(</proc/$$/stat); set -- ${stat##*) }; mark="by-hand:$$:${20}"
    "$testbed" start --owner "$mark" || exit 1
    "$testbed" status >/dev/null || { echo "status lists no reader" >&2; exit 1; }
    "$testbed" stop --owner "$mark"' caller "$copied" >/dev/null ||
    fail "a caller with umask 077 ($round) did not start the test bed, see its readers or stop it"
  [ -z "$(daemon_pid)" ] || fail "a caller with umask 077 ($round) left its test bed running"
  echo "a caller with umask 077 started, used and stopped the test bed $round"
done

# Another user and the lock.
if as_user python3 -c 'import sys; open(sys.argv[1])' "$state/lock" 2>/dev/null; then
  fail "another user can open the test bed's lock $state/lock"
fi
"$copied" start >/dev/null || fail "start"
"$copied" stop >/dev/null || fail "stop"
echo "another user cannot open the lock"

# Nor at its creation: a process of that user opens it the moment it appears (inotify) while root
# makes it afresh, again and again.
as_user python3 -c '
import ctypes, os, struct, sys
folder = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init()
if watch < 0 or libc.inotify_add_watch(watch, folder.encode(), 0x100) < 0:  # IN_CREATE
    sys.exit("no inotify watch on " + folder)
print("watching", flush=True)
held = []
while True:
    events = os.read(watch, 65536)
    at = 0
    while at < len(events):
        length = struct.unpack_from("iIII", events, at)[3]
        name = events[at + 16:at + 16 + length].rstrip(b"\0")
        at += 16 + length
        if name == b"lock":
            try:
                held.append(os.open(os.path.join(folder, "lock"), os.O_RDONLY))
                print("opened", flush=True)
            except OSError:
                pass' "$state" >"$work/watcher.out" 2>&1 &
pids+=($!)
until grep -q watching "$work/watcher.out"; do kill -0 "${pids[-1]}" 2>/dev/null || fail "$(cat "$work/watcher.out")"; sleep 0.05; done
for _ in $(seq 30); do
  rm -f "$state/lock"
  "$copied" stop >/dev/null || fail "stop with a fresh lock"
done
kill "${pids[-1]}"
! grep -q opened "$work/watcher.out" || fail "another user opened the test bed's lock as it was made"
echo "another user could not open the lock as it was made, 30 times"

# A root process holding the lock is named within seconds by a start or stop that waits for it.
mkfifo "$work/release"
python3 -c 'import fcntl, os, sys
lock = open(sys.argv[1], "a")
fcntl.flock(lock, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()' "$state/lock" <"$work/release" >"$work/holder.out" 2>&1 &
holder=$!
pids+=("$holder")
exec {release}>"$work/release"
until grep -q held "$work/holder.out"; do kill -0 "$holder" 2>/dev/null || fail "$(cat "$work/holder.out")"; sleep 0.05; done
"$copied" stop >/dev/null 2>"$work/waiter.err" {release}>&- &
waiter=$!
until grep -q "waiting for" "$work/waiter.err"; do
  kill -0 "$waiter" 2>/dev/null || fail "stop did not wait for the lock a root process held: $(cat "$work/waiter.err")"
  sleep 0.05
done
grep -q "held by pid $holder " "$work/waiter.err" || fail "the waiting stop does not name the holder $holder: $(cat "$work/waiter.err")"
exec {release}>&-
wait "$waiter" || fail "stop after the lock was released"
echo "a stop waiting for the lock named its holder: $(head -n 1 "$work/waiter.err")"

# A root run under umask 077 leaves the machine's test bed folder as every user needs it (one made
# 0700 is mended); a test bed a user then starts by hand is reachable by that user.
# Where no namespaces can be had, a root run makes none of them, and the start below mends the
# folder alone.
if "$root/scripts/in-own-namespaces" --probe >/dev/null 2>&1; then
  chmod 0700 /run/velqor-testbed
  (umask 077; "$root/scripts/in-own-namespaces" true) || fail "a root run under umask 077"
  [ "$(stat -c %a /run/velqor-testbed)" = 755 ] ||
    fail "a root run under umask 077 left /run/velqor-testbed $(stat -c %a /run/velqor-testbed)"
fi
chmod 0700 /run/velqor-testbed "$state"
(umask 077; "$copied" stop >/dev/null) || fail "a root stop under umask 077"
as_user bash -c '"$1" start >/dev/null && "$1" status >/dev/null' caller "$copied" ||
  fail "a test bed started by hand after a root run under umask 077 is not reachable by its user"
"$copied" stop >/dev/null
echo "after a root run under umask 077, a user's test bed started by hand was reachable"

# A process of another user with the daemon's command line.
printf '#include <unistd.h>\nint main(void) { for (;;) pause(); }\n' >"$work/pause.c"
cc -o "$work/bin/pause" "$work/pause.c"
chmod 0755 "$work/bin/pause"
"$copied" start >/dev/null && "$copied" stop >/dev/null  # its program and configuration exist
setpriv --reuid="$user" --regid="$user" --clear-groups env -i PATH=/usr/bin:/bin HOME=/ \
  bash -c 'exec -a "$1/velqor-pcscd" "$2" --foreground --config "$1/readers/velqor.conf"' \
  forger "$state" "$work/bin/pause" &
forger=$!
pids+=("$forger")
until tr '\0' ' ' <"/proc/$forger/cmdline" 2>/dev/null | grep -q -- '--foreground'; do
  kill -0 "$forger" 2>/dev/null || fail "the other user's process did not start"
  sleep 0.05
done
if "$copied" status >/dev/null 2>&1; then fail "status answers for another user's process"; fi
if "$copied" owner >/dev/null 2>&1; then fail "owner answers for another user's process"; fi
"$copied" stop >/dev/null
kill -0 "$forger" || fail "stop ended another user's process"
"$copied" start >/dev/null || fail "start beside another user's process with the daemon's command line"
[ -n "$(daemon_pid)" ] && [ "$(daemon_pid)" != "$forger" ] || fail "status names another user's process"
"$copied" stop >/dev/null
kill -0 "$forger" || fail "start or stop ended another user's process"
echo "another user's process with the daemon's command line was left alone and not taken for it"

# Who can be a card: the user who started it through sudo, and root; no other user. A vpcd client
# of each connects to every slot's card socket.
stranger="$(free_user_ids "$((user + 1))" 4000100 1)" || fail "no second free user id"
connects_as() {  # uid, socket: connects, or prints why not (errno's name) and fails
  setpriv --reuid="$1" --regid="$1" --clear-groups env PATH=/usr/bin:/bin python3 -c 'import errno, socket, sys
try:
    socket.socket(socket.AF_UNIX).connect(sys.argv[1])
except OSError as error:
    print(errno.errorcode.get(error.errno, error.errno))
    sys.exit(1)' "$2"
}
cards_only_from() {  # the starter's uid, where the test bed runs
  local folder port pid
  folder="$(dirname "$(bash "$copied" socket)")"
  for port in $(bash "$copied" readers | cut -f3); do
    connects_as "$1" "$folder/vpcd-$port" >/dev/null || fail "$2: its starter (uid $1) cannot be a card on slot $port"
    connects_as 0 "$folder/vpcd-$port" >/dev/null || fail "$2: root cannot be a card on slot $port"
    if connects_as "$stranger" "$folder/vpcd-$port" >/dev/null; then fail "$2: another user is a card on slot $port"; fi
  done
  # Its PC/SC clients: the starter and root; another user's client is refused by the kernel.
  local client_socket refusal
  client_socket="$(bash "$copied" socket)"
  connects_as "$1" "$client_socket" >/dev/null || fail "$2: its starter (uid $1) cannot be its PC/SC client"
  connects_as 0 "$client_socket" >/dev/null || fail "$2: root cannot be its PC/SC client"
  refusal="$(connects_as "$stranger" "$client_socket")" && fail "$2: another user is its PC/SC client"
  [ "$refusal" = EACCES ] || fail "$2: another user's PC/SC client was not refused for want of permission: $refusal"
  pid="$(daemon_pid)"
  # That user's status says the test bed runs, for others.
  refusal="$(setpriv --reuid="$stranger" --regid="$stranger" --clear-groups env PATH=/usr/bin:/bin bash "$copied" status 2>&1)" &&
    fail "$2: status answered another user as if the test bed served them: $refusal"
  grep -q "^the test bed's pcscd runs (pid $pid), but its socket .* is not this user's" <<<"$refusal" ||
    fail "$2: status does not tell another user that the test bed runs: $refusal"
  if ss -Htlnp | grep -q "pid=$pid,"; then fail "$2: the daemon listens on a network port: $(ss -Htlnp | grep "pid=$pid,")"; fi
  local status
  status="$("$copied" status)"
  grep -q "^cards: root and uid $1 (no account) alone can be a card.*and its PC/SC client" <<<"$status" ||
    fail "$2: status does not say who can be a card and a client: $status"
  echo "$2: the starter (uid $1) and root are cards on every slot and its PC/SC clients, another user none; no network port"
}
as_user bash "$copied" start >/dev/null || fail "the user's start"
cards_only_from "$user" "started by a user through sudo"
"$copied" stop >/dev/null
if [ -n "$isolated" ]; then  # the machine's socket is this test's own here
  SUDO_UID="$user" capsh --drop=cap_sys_admin -- -c '"$0" start' "$copied" >/dev/null || fail "start on the machine's socket"
  status="$("$copied" status)"
  grep -q "on the machine's socket" <<<"$status" || fail "the test bed did not run on the machine's socket: $status"
  grep -q "that socket is shared with every local user" <<<"$status" ||
    fail "status does not say that other users share the machine's socket: $status"
  ! grep -q "unshare: unshare" <<<"$status" || fail "status repeats itself: $status"
  cards_only_from "$user" "on the machine's socket"
  "$copied" stop >/dev/null
  # A full /tmp (another user may fill it): a start without namespaces is refused in one line.
  mkdir "$work/full"
  mount -t tmpfs -o size=16k tmpfs "$work/full"
  head -c 1M /dev/zero >"$work/full/filler" 2>/dev/null || true
  if said="$(TMPDIR="$work/full" capsh --drop=cap_sys_admin -- -c '"$0" start' "$copied" 2>&1)"; then
    fail "the test bed started with a full /tmp: $said"
  fi
  umount "$work/full"
  grep -q "^the test bed cannot start: no room in $work/full" <<<"$said" && [ "$(wc -l <<<"$said")" = 1 ] ||
    fail "a full /tmp was not refused in one line: $said"
  echo "a full /tmp was refused in one line: $said"
fi

# The checkout through a linked path.
ln -s "$copy" "$work/linked"
[ "$("$work/linked/scripts/testbed" socket)" = "$(bash "$copied" socket)" ] || fail "a linked path gives another socket"
"$work/linked/scripts/testbed" start >/dev/null
pid="$(daemon_pid)"
"$copied" stop >/dev/null
[ ! -e "/proc/$pid" ] || fail "stop by the other path left pcscd $pid running"
echo "the checkout through a linked path has the same test bed"
