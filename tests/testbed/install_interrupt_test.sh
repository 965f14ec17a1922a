#!/usr/bin/env bash
# A run stopped during its package install ends there: Ctrl-C (an INT to the run's process group,
# as the terminal sends it), or a TERM or a HUP to the run alone, while a stand-in install-deps works
# as apt does while dpkg unpacks: it notes the interrupt, finishes its work and exits 0. The run
# passes an interrupt on to the install, waits for it to end, then stops with one line of its own
# on a line of its own (128 + the signal), before its test bed or its build, and leaves nothing
# running. Stand-in root runs of scripts/demo in a process group of their own.
#   install_interrupt_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
source "$here/tagged.sh"
trap finish_tagged_root_run_test EXIT

stand_in_failing_cmake
copy="$work/checkout"
copy_checkout "$copy"
cat >"$copy/scripts/install-deps" <<'STUB'
#!/bin/sh
trap 'touch "$STUB/interrupted"' INT
touch "$STUB/installing"
until [ -e "$STUB/interrupted" ]; do sleep 0.05; done
echo "W: Operation was interrupted before it could finish" >&2
exit 0
STUB

# signal | sent to (the run's process group, as Ctrl-C; or the run alone)
cases=("INT|group" "TERM|run" "HUP|run")
for case in "${cases[@]}"; do
  IFS='|' read -r signal target <<<"$case"
  rm -f "$work/installing" "$work/interrupted" "$work/building"
  python3 -c 'import os, signal, sys
os.setsid()
for number in (signal.SIGINT, signal.SIGQUIT):  # not ignored, as they are for a command this script starts in the background
    signal.signal(number, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC \
    -u SUDO_UID "$tag" STUB="$work" PATH="$work/bin:$PATH" "$copy/scripts/demo" >"$work/run.log" 2>&1 </dev/null &
  run_pid=$!
  until [ -e "$work/installing" ]; do
    kill -0 "$run_pid" 2>/dev/null || { cat "$work/run.log" >&2; fail "the run ($case) ended before its install"; }
    sleep 0.05
  done
  if [ "$target" = group ]; then kill "-$signal" -- "-$run_pid"; else kill "-$signal" "$run_pid"; fi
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
