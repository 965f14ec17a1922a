# Sourced by scripts/test, scripts/demo, scripts/demo-manager and scripts/fuzz (after `root` is set):
# what a run starts ends with it, and what it leaves in its caller's folders is its caller's.
#
# Where the machine grants namespaces (root with CAP_SYS_ADMIN), `run_in_own_namespaces` runs the
# script again as process 1 of namespaces of its own (scripts/in-own-namespaces): the kernel ends
# every process of the run when the run ends, SIGKILL included, its test bed is its own, and
# concurrent runs each have their own test bed.
#
# Elsewhere the run cleans up on every signal sudo relays that ends a process (HUP, INT, QUIT, PIPE,
# ALRM, TERM, USR1, USR2): its cleanup ignores further such signals and first ends the step in the
# foreground with everything that step started (each step runs in a process group of its own, so
# that the run's trap fires at once rather than when the step ends), then stops its test bed and
# removes its work folder.
#
# A root run under sudo ends when sudo ends, however sudo ends (`end_with_parent`), and what sudo's
# KILL of the whole process group would leave is put right by a watcher outside that group and
# session (`watch_run_end`, scripts/lib/run_end.py): it hands build/ back, and without namespaces
# ends the run's steps and test bed and removes its work folder.

ending_signals=(HUP INT QUIT PIPE ALRM TERM USR1 USR2)

# The checkout's folder as the run found it, held open: the cleanup reaches the run's own scripts
# there even where the caller moved the checkout meanwhile and put something else at its path.
exec {checkout_fd}<"$root"
checkout="/proc/$$/fd/$checkout_fd"
run_script() {  # name under scripts/
  printf '%s/scripts/%s' "$checkout" "$1"
}

# Runs the script again with TERM as its parent-death signal, when it runs as root under sudo: a
# sudo killed without a terminal (CI, a redirected log) would leave it running on its own. The
# signal stays with it through exec (scripts/in-own-namespaces too). A parent that ended before the
# signal was set ends the run at once.
end_with_parent() {  # the script and its arguments
  [ "$(id -u)" -eq 0 ] && [[ "${SUDO_UID:-}" =~ ^[0-9]+$ ]] && [ -z "${VELQOR_OWN_NAMESPACES:-}" ] || return 0
  if [ -z "${VELQOR_RUN_PARENT:-}" ]; then
    VELQOR_RUN_PARENT="$PPID" exec setpriv --pdeathsig TERM -- "$@"
  fi
  [ "$PPID" = "$VELQOR_RUN_PARENT" ] || { echo "${1##*/}: sudo (pid $VELQOR_RUN_PARENT) has ended: not run" >&2; exit 143; }
  unset VELQOR_RUN_PARENT
}

# Starts, for a root run under sudo, the watcher that puts right what the run leaves when it ends,
# however it ends (scripts/lib/run_end.py): in a session of its own, reading the run's notes
# (`run_end_note`) on a pipe whose write end the run alone holds (bash's coproc descriptors are
# closed in every program it runs), through the checkout's folder held open. Without namespaces the
# run's steps are sessions of their own that sudo's KILL does not reach: the watcher ends them.
run_end_fd=""
watch_run_end() {
  [ "$(id -u)" -eq 0 ] && [[ "${SUDO_UID:-}" =~ ^[0-9]+$ ]] && [ -z "${VELQOR_OWN_NAMESPACES:-}" ] || return 0
  coproc RUN_END { exec setsid python3 "/proc/self/fd/$checkout_fd/scripts/lib/run_end.py" "$checkout_fd"; }
  run_end_fd="${RUN_END[1]}" run_end_done="${RUN_END[0]}"
}

run_end_note() {  # words
  [ -z "$run_end_fd" ] || echo "$*" >&"$run_end_fd" 2>/dev/null || true
}

# The run's last act when it ends by itself: its end of the pipe closed, it waits until the watcher
# is done, so that it returns with build/ handed back.
await_run_end() {
  [ -n "$run_end_fd" ] || return 0
  exec {run_end_fd}>&-
  run_end_fd=""
  read -r -u "$run_end_done" _ 2>/dev/null || true
}

# Re-runs the script in namespaces of its own, unless it runs there already or none can be had. The
# checkout stays reachable there wherever it lies (under /tmp too). The watcher's pipe is held by
# every process of the run there, so that its end comes once the namespace has ended, and
# scripts/in-own-namespaces waits for the watcher as the run would (VELQOR_RUN_END: the two
# descriptors, opened afresh where programs keep them).
run_in_own_namespaces() {  # [in-own-namespaces options] script and its arguments
  [ -z "${VELQOR_OWN_NAMESPACES:-}" ] || return 0
  "$root/scripts/in-own-namespaces" --probe >/dev/null 2>&1 || return 0
  if [ -n "$run_end_fd" ]; then
    local notes done
    exec {notes}>"/proc/$$/fd/$run_end_fd" {done}<"/proc/$$/fd/$run_end_done"
    export VELQOR_RUN_END="$notes $done"
  fi
  exec "$root/scripts/in-own-namespaces" --keep "$root" "$@"
}

# This run's mark for the test bed it starts: its pid and that process's start time, which the
# test bed's script compares to tell a run that still runs from one that ended.
run_mark() {  # label
  local stat
  stat="$(</proc/$$/stat)"
  stat="${stat##*) }"
  set -- "$1" $stat
  echo "$1:$$:${21}"
}

step_pid=""
step_grouped=""
# Runs a command as a step of the run: in a process group of its own, waited for so that a signal
# reaches the run's trap at once. Its exit status.
step() {
  setsid "$@" &
  step_pid=$!
  step_grouped=1
  run_end_note group "$step_pid"
  wait_step
}

# A step that may ask for sudo's password (a caller who is not root): it keeps the run's terminal
# and process group, without which sudo answers "a terminal is required". Ending it ends that
# process alone.
step_on_terminal() {
  [ "$(id -u)" -ne 0 ] || { step "$@"; return; }
  "$@" &
  step_pid=$!
  step_grouped=""
  wait_step
}

wait_step() {
  local status=0
  wait "$step_pid" || status=$?
  [ -z "$step_grouped" ] || run_end_note ended "$step_pid"
  step_pid=""
  return "$status"
}

# Ends the running step and everything in its process group: a TERM, and a KILL to what is left a
# second later at most (a timer; a loop of checks is slow on a loaded machine).
end_step() {
  [ -n "$step_pid" ] || return 0
  local target="$step_pid" timer
  [ -z "$step_grouped" ] || target="-$step_pid"
  kill -TERM -- "$target" 2>/dev/null || true
  # The timer is a process group of its own, ended whole (its sleep included) once the step ended.
  setsid bash -c 'sleep 1; kill -KILL -- "$0" 2>/dev/null' "$target" &
  timer=$!
  wait "$step_pid" 2>/dev/null || true
  kill -KILL -- "-$timer" 2>/dev/null || kill -KILL "$timer" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
  kill -KILL -- "$target" 2>/dev/null || true
  step_pid=""
}

# Calls the function CLEANUP once when the run ends: normally, on an error, or on one of the ending
# signals (then exiting with 128 + the signal). The cleanup ignores further ending signals.
on_run_end() {  # cleanup function
  run_cleanup="$1"
  run_cleanup_done=""
  trap 'end_run' EXIT
  local signal
  for signal in "${ending_signals[@]}"; do
    trap "end_run; exit $((128 + $(kill -l "$signal")))" "$signal"
  done
}

end_run() {
  local status=$?
  trap '' "${ending_signals[@]}"
  [ -z "$run_cleanup_done" ] || return "$status"
  run_cleanup_done=1
  end_step
  "$run_cleanup"
  await_run_end
  return "$status"
}

# FOLDER/RELATIVE becomes a new file with SOURCE's content, never written through a link or a FIFO
# found on its way or at its place (scripts/lib/caller_files.py): a root run writes into folders
# its caller owns or names. FOLDER itself is taken as named ($checkout: the checkout the run holds).
put_file() {  # source, folder, relative path
  python3 "$(run_script lib/caller_files.py)" put "$@"
}

# Refuses a build folder reached through a link below the checkout: a root run would build, and
# write its logs, wherever the caller's link points.
refuse_linked_build() {  # build folder
  local below="${1#"$root"/}" place="$root" part parts
  IFS=/ read -ra parts <<<"$below"
  for part in "${parts[@]}"; do
    place="$place/$part"
    [ ! -L "$place" ] || { echo "the build folder $1 is reached through a link ($place): not built" >&2; return 1; }
  done
}

# Builds one at a time in a build folder, whoever runs: runs of one checkout may run together, and
# two builds in one folder would write the same files. The lock is `<build folder>.lock`, a plain
# file of the checkout's owner with mode 0600: root and that owner exclude each other, and no other
# user can open it. It is opened and held by a helper of the run (scripts/lib/caller_files.py), which
# follows no link and opens no FIFO found at its place, says at once who holds it when it has to
# wait (an hour at most), and lets go when `unlock_build` closes its pipe, or the run ends.
lock_build() {  # build folder
  [ "$(id -u)" -ne 0 ] || refuse_linked_build "$1"
  mkdir -p -- "$1"
  local answer=""
  exec 8< <(exec python3 "$(run_script lib/caller_files.py)" hold-lock "$checkout" "${1#"$root"/}.lock")
  read -r answer <&8 || true
  [ "$answer" = locked ] || { exec 8<&-; return 1; }
}

unlock_build() { exec 8<&-; }
