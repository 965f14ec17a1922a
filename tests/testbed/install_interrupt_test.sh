#!/usr/bin/env bash
# A run stopped during its package install ends there: Ctrl-C (an INT to the run's process group,
# as the terminal sends it), or a TERM or a HUP to the run alone, while a stand-in install-deps works
# as apt does while dpkg unpacks: it notes the interrupt, finishes its work (held until the test
# lets it) and exits 0. The run passes an interrupt on to the install and answers at once, while the
# install still works, with one line saying that it stops when the package manager has ended its
# batch; it waits for the install to end, then stops with one line of its own on a line of its own
# (128 + the signal), before its test bed or its build, and leaves nothing running.
# Then the real install-deps, with stand-ins for apt-get (which unpacks through a child that plays
# dpkg, configures what it unpacked unless interrupted meanwhile, and refuses to install while dpkg
# is unfinished, as apt does), dpkg and dpkg-query: an INT, a TERM, a HUP or a KILL sent to the
# run's process group from outside while that child unpacks (as Ctrl-C, as sudo relays a signal to
# its command's group, or a KILL of sudo's group) leaves dpkg neither unfinished nor with packages
# unpacked and not configured (`dpkg --audit` says nothing), the run says nothing of apt's, and the
# next run installs without a word of an unfinished dpkg; where dpkg is left unfinished anyway (the
# child KILLed itself), the next run finishes it, says so in one line, and installs.
# Stand-in root runs of scripts/demo in a process group of their own.
#   install_interrupt_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
source "$here/tagged.sh"
trap finish_tagged_root_run_test EXIT

stand_in_failing_cmake

# Starts scripts/demo of the checkout as a run of its own process group, as from a terminal. Sets
# run_pid.
start_run() {  # checkout, log, [PATH folder first]
  python3 -c 'import os, signal, sys
os.setsid()
for number in (signal.SIGINT, signal.SIGQUIT):  # not ignored, as they are for a command this script starts in the background
    signal.signal(number, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC \
    -u SUDO_UID "$tag" STUB="$work" PATH="${3:+$3:}$work/bin:$PATH" "$1/scripts/demo" >"$2" 2>&1 </dev/null &
  run_pid=$!
}

until_file() {  # file, log
  until [ -e "$1" ]; do
    kill -0 "$run_pid" 2>/dev/null || { cat "$2" >&2; fail "the run ($case) ended before ${1##*/}"; }
    sleep 0.05
  done
}

copy="$work/checkout"
copy_checkout "$copy"
cat >"$copy/scripts/install-deps" <<'STUB'
#!/bin/sh
trap 'touch "$STUB/interrupted"' INT
touch "$STUB/installing"
until [ -e "$STUB/interrupted" ]; do sleep 0.05; done
until [ -e "$STUB/batch-ended" ]; do sleep 0.05; done
echo "W: Operation was interrupted before it could finish" >&2
exit 0
STUB

# signal | sent to (the run's process group, as Ctrl-C; or the run alone)
cases=("INT|group" "TERM|run" "HUP|run")
for case in "${cases[@]}"; do
  IFS='|' read -r signal target <<<"$case"
  rm -f "$work/installing" "$work/interrupted" "$work/batch-ended" "$work/building"
  start_run "$copy" "$work/run.log"
  until_file "$work/installing" "$work/run.log"
  if [ "$target" = group ]; then kill "-$signal" -- "-$run_pid"; else kill "-$signal" "$run_pid"; fi
  # Answered while the install works on: 10 s at most.
  answer="demo: SIG$signal: the run stops when the package manager has ended its batch"
  deadline=$((SECONDS + 10))
  until grep -qxF "$answer" "$work/run.log"; do
    [ "$SECONDS" -lt "$deadline" ] || { cat "$work/run.log" >&2; fail "the run ($case) did not answer the signal while the install worked"; }
    sleep 0.05
  done
  [ "$(grep -c . "$work/run.log")" -eq 1 ] || { cat "$work/run.log" >&2; fail "the run ($case) answered in more than one line"; }
  touch "$work/batch-ended"
  status=0
  wait "$run_pid" || status=$?
  [ -e "$work/interrupted" ] || { cat "$work/run.log" >&2; fail "the run ($case) did not pass the interrupt on to its install"; }
  left="$(tagged)"
  [ -z "$left" ] || { ps -o pid,args -p "$(paste -sd, <<<"$left")" >&2 || true; fail "the run ($case) left running: $left"; }
  [ ! -e "$work/building" ] || { cat "$work/run.log" >&2; fail "the run ($case) went on to its build after the interrupt"; }
  [ "$status" -eq $((128 + $(kill -l "$signal"))) ] || { cat "$work/run.log" >&2; fail "the run ($case) ended with status $status"; }
  last="$(tail -n 1 "$work/run.log")"
  [[ "$last" == "demo: stopped by SIG$signal during the package install"* ]] ||
    { cat "$work/run.log" >&2; fail "the run ($case) did not end with its own line: $last"; }
  echo "a run stopped by SIG$signal ($target) during its package install: the install finished, the run stopped, saying so"
done

# The real install-deps. The stand-ins note in $STUB: installed (dpkg-query then lists every
# package as installed, else as not), unfinished (dpkg's record of a package it has begun),
# unconfigured (packages apt unpacked and left for its configure), unpacking (the child playing dpkg
# has begun: it holds until go-on while "hold" is there), mended (dpkg --configure -a ran).
real="$work/real"
copy_checkout "$real"
mkdir -p "$work/apt-bin"
cat >"$work/apt-bin/dpkg-query" <<'STUB'
#!/bin/sh
shift 2
state=un
[ ! -e "$STUB/installed" ] || state=ii
for package; do echo "$state  $package"; done
STUB
cat >"$work/apt-bin/dpkg" <<'STUB'
#!/bin/sh
case "$*" in
  --audit) [ ! -e "$STUB/unfinished" ] || echo "The following packages are only half installed: libllvm14"
           [ ! -e "$STUB/unconfigured" ] || echo "The following packages have been unpacked but not yet configured: libllvm14" ;;
  "--configure -a") rm -f "$STUB/unfinished" "$STUB/unconfigured"; touch "$STUB/mended" ;;
esac
STUB
cat >"$work/apt-bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = install ] || exit 0
if [ -e "$STUB/unfinished" ] || [ -e "$STUB/unconfigured" ]; then
  echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2
  exit 100
fi
interrupted=""
trap 'interrupted=1' INT
sh -c 'echo $$ >"$STUB/dpkg.pid"; touch "$STUB/unfinished" "$STUB/unpacking"
       until [ ! -e "$STUB/hold" ] || [ -e "$STUB/go-on" ]; do sleep 0.05; done
       touch "$STUB/unconfigured"; rm "$STUB/unfinished"' &
dpkg=$!
status=0; wait "$dpkg" || status=$?
while kill -0 "$dpkg" 2>/dev/null; do status=0; wait "$dpkg" || status=$?; done
[ "$status" -eq 0 ] || { echo "E: Sub-process /usr/bin/dpkg returned an error code ($status)" >&2; exit 100; }
[ -z "$interrupted" ] || { echo "W: Operation was interrupted before it could finish" >&2; exit 0; }
rm "$STUB/unconfigured"
touch "$STUB/installed"
STUB
chmod +x "$work/apt-bin/"*

# Waits until no process of the runs is left (an install goes on to its end after a KILL of its run).
until_none_runs() {
  local deadline=$((SECONDS + 60))
  until [ -z "$(tagged)" ]; do [ "$SECONDS" -lt "$deadline" ] || fail "the install ($case) did not end"; sleep 0.05; done
}

# what is sent | to whom (the run's process group from outside; or the child playing dpkg alone)
cases=("INT|group" "TERM|group" "HUP|group" "KILL|group" "KILL|dpkg")
for case in "${cases[@]}"; do
  IFS='|' read -r signal target <<<"$case"
  rm -f "$work/"{installed,unfinished,unconfigured,unpacking,go-on,mended,building,dpkg.pid}
  touch "$work/hold"
  start_run "$real" "$work/run.log" "$work/apt-bin"
  disown "$run_pid"  # its end is told by until_none_runs, not by a report of the shell's
  until_file "$work/unpacking" "$work/run.log"
  if [ "$target" = group ]; then kill "-$signal" -- "-$run_pid"; else kill "-$signal" "$(cat "$work/dpkg.pid")"; fi
  touch "$work/go-on"  # dpkg, where it still runs, ends its package
  until_none_runs
  if [ "$target" = group ]; then
    [ ! -e "$work/unfinished" ] || { cat "$work/run.log" >&2; fail "a $signal to the run's group ($case) left dpkg unfinished"; }
    [ -z "$(STUB="$work" "$work/apt-bin/dpkg" --audit)" ] ||
      { cat "$work/run.log" >&2; fail "a $signal to the run's group ($case) left dpkg with: $(STUB="$work" "$work/apt-bin/dpkg" --audit)"; }
    ! grep -E "^[EW]: |dpkg --configure" "$work/run.log" || fail "the run ($case) said the above"
    [ "$signal" = KILL ] || [[ "$(tail -n 1 "$work/run.log")" == "demo: stopped by SIG$signal during the package install"* ]] ||
      { cat "$work/run.log" >&2; fail "the run ($case) did not end with its own line"; }
  fi
  rm -f "$work/hold"
  start_run "$real" "$work/next.log" "$work/apt-bin"
  wait "$run_pid" || true
  [ -e "$work/building" ] || { cat "$work/next.log" >&2; fail "the run after a $signal to the $target ($case) did not install"; }
  if [ "$target" = dpkg ]; then
    [ -e "$work/mended" ] && [ "$(grep -c 'dpkg' "$work/next.log")" -eq 1 ] &&
      grep -qx "install-deps: an earlier install left dpkg unfinished: finishing it (dpkg --configure -a)" "$work/next.log" ||
      { cat "$work/next.log" >&2; fail "the run after dpkg was KILLed did not finish dpkg saying so in one line"; }
  fi
  ! grep -E "^[EW]: " "$work/next.log" || fail "the run after a $signal to the $target ($case) said the above"
  [ "$target" = dpkg ] || ! grep "dpkg unfinished" "$work/next.log" ||
    fail "the run after a $signal to the $target ($case) took dpkg as left unfinished by something outside the run"
  echo "a $signal to the $target while dpkg unpacks: $([ "$target" = dpkg ] || echo "dpkg neither unfinished nor with packages unconfigured, ")the next run installed"
done
