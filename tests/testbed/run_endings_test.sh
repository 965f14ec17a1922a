#!/usr/bin/env bash
# However sudo ends a root run, the run ends as a TERM ends it: what it made in build/ is its
# caller's, nothing it started runs (its test bed stopped), and its work folder is gone. A stand-in
# run of scripts/demo on a copy of the scripts owned by a user id of no account, run as sudo runs it
# for that user (SUDO_UID): its build, a stand-in cmake, makes files in build/, starts a compiler
# stand-in in a process group of its own (as ninja does) and holds, and ends three seconds after a
# TERM, as a build waits for its compilers. It is ended
# - by a QUIT or a USR1, signals sudo relays (Ctrl-\ among them);
# - by the death of the stand-in sudo that started it (a SIGKILL) without a terminal;
# - with a terminal, as sudo's monitor ends it when sudo is killed: HUP and TERM to its process
#   group, then KILL two seconds later;
# - by a KILL of its whole process group at once, as sudo's monitor may do without its HUP and TERM
#   first: the run handles nothing, and its watcher, outside that group and session, puts all right;
#   also where the checkout was moved meanwhile (build/ is handed back where the checkout now lies);
# in namespaces of its own and without CAP_SYS_ADMIN.
#   run_endings_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
source "$here/tagged.sh"
trap finish_tagged_root_run_test EXIT

source "$here/free_user.sh"
user="$(free_user_ids 4000301 4000400 1)" || fail "no free user id"

chmod 0755 "$work"
copy="$work/checkout"
copy_checkout "$copy"
mkdir -p "$work/bin"
chown -R "$user:$user" "$copy"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
mkdir -p "$COPY/build/release/objects"
touch "$COPY/build/release/objects/made.o"
# A compiler as ninja starts one: in a process group of its own, in the step's session.
set -m
sleep 3600 &
set +m
trap 'sleep 3; exit 1' TERM
touch "$STUB/$RUN.building"
while :; do sleep 0.1; done
STUB
# The stand-in sudo: starts the command as its child and waits. "plain": in its own process group,
# without a terminal. "terminal": in a session of its own on a new terminal, watched by a monitor;
# when the stand-in dies, the monitor does what sudo's does: HUP and TERM to the command's process
# group, KILL two seconds later.
cat >"$work/bin/sudo-standin" <<'STANDIN'
#!/usr/bin/env python3
import os, pty, select, signal, sys, time
mode, command = sys.argv[1], sys.argv[2:]
if mode == "plain":
    child = os.fork()
    if child == 0:
        os.execvp(command[0], command)
    os.waitpid(child, 0)
    sys.exit(0)
gone, alive = os.pipe()
monitor = os.fork()
if monitor == 0:
    os.close(alive)
    child, terminal = pty.fork()
    if child == 0:
        os.execvp(command[0], command)
    def shown():
        try:
            data = os.read(terminal, 4096)
        except OSError:
            return False
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return bool(data)
    while True:
        ready = select.select([terminal, gone], [], [])[0]
        if terminal in ready and not shown():
            break
        if gone in ready:
            for number in (signal.SIGHUP, signal.SIGTERM):
                os.killpg(child, number)
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                if select.select([terminal], [], [], deadline - time.monotonic())[0] and not shown():
                    break
            try:
                os.killpg(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
            break
    os._exit(0)
os.close(gone)
os.waitpid(monitor, 0)
STANDIN
chmod +x "$work/bin/cmake" "$work/bin/sudo-standin"

# Starts scripts/demo as a root run under sudo for the user, through the stand-in sudo or alone, in
# a process group of its own. Sets run (its name) and run_pid (the stand-in's pid, or the run's).
n=0
start_run() {  # mode (namespaces|no-namespace), how (alone|plain|terminal)
  n=$((n + 1))
  run="run$n-$1-$2"
  mkdir -m 0700 "$work/$run.tmp"
  # In namespaces the run's work folders are in its private /tmp, which ends with it.
  local drop=() through=() tmp=(TMPDIR="$work/$run.tmp")
  [ "$1" = namespaces ] && tmp=(-u TMPDIR) || drop=(capsh --drop=cap_sys_admin --)
  [ "$2" = alone ] || through=("$work/bin/sudo-standin" "$2")
  python3 -c 'import os, signal, sys
os.setsid()
for number in (signal.SIGINT, signal.SIGQUIT):  # not ignored, as they are for a command this script starts in the background
    signal.signal(number, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC \
    "${tmp[@]}" SUDO_UID="$user" SUDO_GID="$user" "$tag" RUN="$run" \
    COPY="$copy" STUB="$work" PATH="$work/bin:$PATH" "${through[@]}" "${drop[@]}" "$copy/scripts/demo" \
    >"$work/$run.log" 2>&1 </dev/null &
  run_pid=$!
  disown "$run_pid"
  until [ -e "$work/$run.building" ]; do
    kill -0 "$run_pid" 2>/dev/null || { cat "$work/$run.log" >&2; fail "$run ended before its build"; }
    sleep 0.05
  done
}

# Everything the run started has ended (a minute at most: what is left then would never end), and
# it left nothing of root's in build/ nor anything in its work folder.
ended_as_by_term() {  # what ended it, [the checkout where it lies now]
  local checkout="${2:-$copy}" deadline=$((SECONDS + 60)) left
  while left="$(tagged)" && [ -n "$left" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { ps -o pid,args -p "$(paste -sd, <<<"$left")" >&2 || true; cat "$work/$run.log" >&2; fail "$run, $1: left running: $left"; }
    sleep 0.05
  done
  local foreign
  [ -e "$checkout/build/release/objects/made.o" ] || fail "$run, $1: its build made nothing"
  foreign="$(find "$checkout/build" ! -user "$user" | head -n 3)"
  [ -z "$foreign" ] || { cat "$work/$run.log" >&2; fail "$run, $1: left files its caller does not own: $foreign"; }
  [ -z "$(ls -A "$work/$run.tmp")" ] || fail "$run, $1: left its work folder: $(ls -A "$work/$run.tmp")"
  rm -rf "$checkout/build"
  echo "$run, $1: ended, build/ its caller's, nothing left"
}

modes=(no-namespace)
if "$source_folder/scripts/in-own-namespaces" --probe >/dev/null 2>&1; then modes=(namespaces no-namespace); fi
for mode in "${modes[@]}"; do
  for signal in QUIT USR1; do
    start_run "$mode" alone
    kill "-$signal" "$run_pid"
    ended_as_by_term "a $signal"
  done
  for how in plain terminal; do
    start_run "$mode" "$how"
    kill -KILL "$run_pid"
    ended_as_by_term "its sudo killed ($how)"
  done
  start_run "$mode" alone
  kill -KILL -- "-$run_pid"
  ended_as_by_term "a KILL of its process group"
  start_run "$mode" alone
  mv "$copy" "$copy.moved"
  kill -KILL -- "-$run_pid"
  ended_as_by_term "a KILL of its process group, its checkout moved" "$copy.moved"
  mv "$copy.moved" "$copy"
done
