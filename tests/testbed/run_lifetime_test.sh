#!/usr/bin/env bash
# A demo or test run leaves nothing running that it started, however it ends, and the next run then
# has a test bed that serves; two demos of one checkout started together each keep theirs.
# The runs are small stand-in runs of a copy of the scripts (in a folder whose name has a space and
# a quote): a stand-in cmake is their build, a stand-in opensc-tool tells when their test bed starts.
# Each run is ended by an INT to its process group or a TERM to its pid while its test bed starts, a
# TERM while it builds (the build is its foreground child), a group TERM while its cleanup runs, or
# a SIGKILL while its test bed starts or while it builds; then no process of it runs (where no
# namespace can be had, a SIGKILL leaves its test bed, which the next run takes back), its work
# folder is gone, and the next run's test bed serves its readers.
# It runs in namespaces of its own where it can (nothing of the machine's is touched), once with
# the runs in namespaces of their own and once without CAP_SYS_ADMIN.
#   run_lifetime_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
source "$here/tagged.sh"

copy="$work/check out's copy"
mkdir -p "$copy/tests/testbed" "$work/bin"
cp -a "$source_folder/scripts" "$copy/"
cp -a "$source_folder/tests/testbed/readers" "$copy/tests/testbed/"

# The build: records that it was reached and whether the run's test bed served then; with a file
# "hold" it holds until "go-on", or until "hold" is gone (a KILLed run's build, left running, must not
# hold the next run's build lock for ever); a TERM meanwhile is noted as the cleanup's beginning.
cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
run="$VELQOR_LIFETIME_RUN"
if [ -e "$STUB/hold" ]; then
  [ ! -e "$STUB/hold-cleanup" ] || trap 'touch "$STUB/$run.cleanup-began"; until [ -e "$STUB/go-on" ]; do sleep 0.05; done; exit 1' TERM
  [ ! -e "$STUB/building" ] || echo "two builds at once" >>"$STUB/failures"
  touch "$STUB/building" "$STUB/$run.building"
  until [ -e "$STUB/go-on" ] || [ -e "$STUB/$run.go-on" ] || [ ! -e "$STUB/hold" ]; do sleep 0.05; done
  rm -f "$STUB/building"
fi
"$COPY/scripts/testbed" status >/dev/null 2>&1 && touch "$STUB/$run.served"
exit 1
STUB
# opensc-tool: while `scripts/testbed start` waits for its readers, says so and, with "hold-start",
# holds until "go-on", or until "hold-start" is gone (a KILLed run's start, left running, must not
# hold the test bed's lock for ever).
cat >"$work/bin/opensc-tool" <<'STUB'
#!/bin/bash
if [ -e "$STUB/hold-start" ] && tr '\0' ' ' <"/proc/$PPID/cmdline" | grep -q 'testbed start'; then
  touch "$STUB/$VELQOR_LIFETIME_RUN.starting"
  until [ -e "$STUB/go-on" ] || [ ! -e "$STUB/hold-start" ]; do sleep 0.05; done
fi
exec /usr/bin/opensc-tool "$@"
STUB
chmod +x "$work/bin/cmake" "$work/bin/opensc-tool"
export STUB="$work" COPY="$copy"

cleanup() {
  local status=$?
  touch "$work/go-on"
  pkill_tagged KILL
  finish_root_run_test "$status"
}
trap cleanup EXIT

pkill_tagged() { local pid; for pid in $(tagged); do kill "-$1" "$pid" 2>/dev/null || true; done; }

n=0
# Starts scripts/SCRIPT as a run of its own process group, its work folders under the run's own
# TMPDIR. Sets run (its name) and run_pid.
start_run() {  # mode (namespaces|no-namespace), script
  n=$((n + 1))
  run="run$n-$1-$2"
  mkdir "$work/$run.tmp"
  # In namespaces the run's work folders are in its private /tmp, which ends with it.
  local drop=() tmp=(TMPDIR="$work/$run.tmp")
  [ "$1" = namespaces ] && tmp=(-u TMPDIR) || drop=(capsh --drop=cap_sys_admin --)
  # As from a terminal: a process group of its own, and INT not ignored (as it is for a command
  # this script starts in the background).
  python3 -c 'import os, signal, sys
os.setsid()
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST "${tmp[@]}" "$tag" \
    VELQOR_LIFETIME_RUN="$run" PATH="$work/bin:$PATH" \
    "${drop[@]}" "$copy/scripts/$2" >"$work/$run.log" 2>&1 </dev/null &
  run_pid=$!
  disown "$run_pid"  # its end is read from /proc (running), not reported
}

# True while the run has not ended (a zombie has ended).
running() { [ -e "/proc/$run_pid" ] && [ "$(cut -d' ' -f3 "/proc/$run_pid/stat" 2>/dev/null)" != Z ]; }

# Waits for the run to end: a minute at most, past which it would never end by itself.
until_ended() {  # what it met
  local deadline=$((SECONDS + 60))
  while running; do [ "$SECONDS" -lt "$deadline" ] || fail "$run did not end after $1"; sleep 0.05; done
}

until_file() {  # file
  until [ -e "$1" ]; do
    kill -0 "$run_pid" 2>/dev/null || { cat "$work/$run.log" >&2; fail "$run ended before ${1##*.}"; }
    sleep 0.05
  done
}

ended_clean() {  # what the run met; "bed stays" when its test bed may outlive it
  until_ended "$1"
  local left deadline=$((SECONDS + 60))
  left="$(tagged | tr '\n' ' ')"
  if [ "${2:-}" != "bed stays" ]; then
    # A root run under sudo has a watcher that puts right what a KILLed run left, after the run has
    # ended: what counts is that nothing is left once it is done.
    while [ -n "$left" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; left="$(tagged | tr '\n' ' ')"; done
    [ -z "$left" ] || { ps -o pid,args -p "$(tr -s ' ' , <<<"${left% }")" >&2 || true; fail "$run, $1: left running: $left"; }
    [ -z "$(ls -A "$work/$run.tmp")" ] || fail "$run, $1: left its work folder: $(ls -A "$work/$run.tmp")"
  fi
  echo "$run, $1: ended${left:+, leaving $(wc -w <<<"$left") processes (allowed: $2)}"
}

next_run_serves() {  # mode, script
  rm -f "$work/hold" "$work/hold-start" "$work/go-on"
  start_run "$1" "$2"
  ended_clean "the next run"
  [ -e "$work/$run.served" ] || { cat "$work/$run.log" >&2; fail "$run: its test bed did not serve its build"; }
}

interrupted() {  # mode, script, signal, whom (group|pid), moment (starting|building|cleanup)
  rm -f "$work/go-on" "$work/hold-start" "$work/hold-cleanup"
  touch "$work/hold"
  [ "$5" != starting ] || touch "$work/hold-start"
  [ "$5" != cleanup ] || touch "$work/hold-cleanup"
  start_run "$1" "$2"
  until_file "$work/$run.${5/cleanup/building}"
  local target="$run_pid"
  [ "$4" = pid ] || target="-$run_pid"
  kill "-$3" -- "$target"
  if [ "$5" = cleanup ]; then
    # The run's cleanup ends its build (it notes the cleanup's beginning); a TERM to the whole group
    # then must not stop that cleanup. Without namespaces the run ends only after the note.
    until [ -e "$work/$run.cleanup-began" ] || ! kill -0 "$run_pid" 2>/dev/null; do sleep 0.05; done
    kill -TERM -- "-$run_pid" 2>/dev/null || true
  fi
  # What holds its build or its test bed's start holds until "go-on": the cleanup that waits for
  # it, and, after a SIGKILL without namespaces, what the run left. Else the run ends by itself.
  [ "$5" != cleanup ] && [ "$3" != KILL ] || touch "$work/go-on"
  until_ended "$3 to its $4 while $5"
  touch "$work/go-on"
  local stays=""
  [ "$3" != KILL ] || [ "$1" = namespaces ] || stays="bed stays"
  ended_clean "$3 to its $4 while $5" "$stays"
  next_run_serves "$1" "$2"
}

# A test bed started by hand outlives a run (where a run has no namespace of its own it uses it).
hand_started_outlives() {  # mode
  local pid
  "$copy/scripts/testbed" start >/dev/null
  pid="$("$copy/scripts/testbed" status | sed -nE 's/.*pid ([0-9]+), socket .*/\1/p')"
  rm -f "$work/hold" "$work/hold-start" "$work/go-on"
  start_run "$1" demo
  ended_clean "beside a test bed started by hand"
  [ -e "$work/$run.served" ] || { cat "$work/$run.log" >&2; fail "$run: no test bed served its build"; }
  [ "$("$copy/scripts/testbed" status | sed -nE 's/.*pid ([0-9]+), socket .*/\1/p')" = "$pid" ] ||
    fail "$run stopped the test bed started by hand (pcscd $pid)"
  "$copy/scripts/testbed" stop
  echo "$run: the test bed started by hand outlived it"
}

# Two demos of one checkout started together, in namespaces of their own: each has a test bed that
# serves its build, the first one's end leaves the second one's serving, and they build one at a
# time.
together() {
  rm -f "$work/go-on" "$work/hold-start"
  touch "$work/hold"
  start_run namespaces demo
  local first="$run" first_pid="$run_pid"
  start_run namespaces demo
  local second="$run" second_pid="$run_pid"
  # They build one at a time, in either order.
  until [ -e "$work/$first.building" ] || [ -e "$work/$second.building" ]; do
    kill -0 "$first_pid" "$second_pid" 2>/dev/null || fail "a demo started together with another ended before its build"
    sleep 0.05
  done
  if [ -e "$work/$second.building" ]; then
    local swap="$first" swap_pid="$first_pid"
    first="$second" first_pid="$second_pid" second="$swap" second_pid="$swap_pid"
  fi
  touch "$work/$first.go-on"
  run="$first" run_pid="$first_pid" ended_clean "started together with $second" "bed stays"
  run="$second" run_pid="$second_pid" until_file "$work/$second.building"
  touch "$work/$second.go-on"
  run="$second" run_pid="$second_pid" ended_clean "started together with $first"
  [ -e "$work/$first.served" ] || { cat "$work/$first.log" >&2; fail "$first: its test bed did not serve its build"; }
  [ -e "$work/$second.served" ] ||
    { cat "$work/$second.log" >&2; fail "$second: its test bed did not serve its build after $first ended"; }
  [ ! -e "$work/failures" ] || fail "$(cat "$work/failures")"
  echo "$first and $second, started together, each had a test bed serving its build"
}

modes=(no-namespace)
if "$source_folder/scripts/in-own-namespaces" --probe >/dev/null 2>&1; then modes=(namespaces no-namespace); fi
[ "${modes[0]}" != namespaces ] || together
for mode in "${modes[@]}"; do
  interrupted "$mode" demo INT group starting
  interrupted "$mode" demo TERM pid starting
  interrupted "$mode" demo TERM pid building
  interrupted "$mode" test TERM pid building
  interrupted "$mode" demo TERM pid cleanup
  interrupted "$mode" demo KILL pid starting
  interrupted "$mode" demo KILL pid building
  interrupted "$mode" test KILL pid starting
  hand_started_outlives "$mode"
done
