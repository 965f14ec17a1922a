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
# session (`watch_run_end`, scripts/lib/run-end): it hands build/ back, and without namespaces
# ends the run's steps and test bed and removes its work folder. Root running the scripts directly
# in another user's checkout has them work for that user as through sudo (`run_caller`).
#
# Everything here runs before scripts/install-deps has installed anything: it needs bash, coreutils
# and util-linux alone, which every Debian root has.

ending_signals=(HUP INT QUIT PIPE ALRM TERM USR1 USR2)

# The run's one line when an ending signal stops it (Ctrl-C, a TERM): on a line of its own, in
# place of a progress line a step left unfinished on the terminal (ninja's). In namespaces of its
# own, scripts/in-own-namespaces, which the signal reaches too, says it.
say_stopped() {  # signal, [what it stopped]
  [ -z "${VELQOR_OWN_NAMESPACES:-}" ] || return 0
  { [ ! -t 1 ] || printf '\r\033[K'; echo "${0##*/}: stopped by SIG$1${2:+ $2}"; } >&2 2>/dev/null || true
}

# From the run's first line until its cleanup is set (on_run_end), an ending signal stops it at once
# with that line: nothing of it runs yet but the watcher, which acts when the run has ended.
stop_now() {  # signal
  say_stopped "$1"
  exit $((128 + $(kill -l "$1")))
}
for signal in "${ending_signals[@]}"; do trap "stop_now $signal" "$signal"; done
unset signal

# The checkout's folder as the run found it, held open: the cleanup reaches the run's own scripts
# there even where the caller moved the checkout meanwhile and put something else at its path. It is
# always descriptor 6, which every process of the run inherits: the build names the checkout as
# /proc/self/fd/6 (scripts/lib/held-build.sh), the same path in every run.
checkout_fd=6
exec 6<"$root"
checkout="/proc/$$/fd/$checkout_fd"
run_script() {  # name under scripts/
  printf '%s/scripts/%s' "$checkout" "$1"
}
# The same for a program the run executes to run the script again (after exec, in namespaces of its
# own): it finds the checkout there as this process held it.
held_script() {  # name under scripts/
  printf '/proc/self/fd/%s/scripts/%s' "$checkout_fd" "$1"
}
source "$checkout/scripts/lib/sessions.sh"
source "$checkout/scripts/lib/caller-files.sh"
source "$checkout/scripts/lib/build-lock.sh"
source "$checkout/scripts/lib/held-build.sh"
source "$checkout/scripts/lib/run-bed.sh"

# The build and its folders are the checkout the run holds, as its working folder: a checkout moved
# at any moment (something else put at its old path) gets nothing of the run's at its old path. Its
# build folders are named relative to it, configured through the held path (configure_build), and
# its scripts are reached through it.
enter_checkout() {
  cd -P -- "$checkout"
  root="$checkout"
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

# Starts, for a root run that works for another user (under sudo, or in that user's checkout:
# run_caller), the watcher that puts right what the run leaves when it ends, however it ends
# (scripts/lib/run-end): in a session of its own, reading the run's notes
# (`run_end_note`) on a pipe whose write end the run alone holds (bash's coproc descriptors are
# closed in every program it runs), through the checkout's folder held open. Without namespaces the
# run's steps are sessions of their own that sudo's KILL does not reach: the watcher ends them.
# The watcher says it runs before the run goes on; one that could not start is said once, and the
# run goes on without it (it hands build/ back itself when it ends by itself).
run_end_fd="" run_end_done=""
watch_run_end() {
  [ -n "$(run_caller)" ] && [ -z "${VELQOR_OWN_NAMESPACES:-}" ] || return 0
  local said=""
  coproc RUN_END { exec setsid bash "$(held_script lib/run-end)" "$checkout_fd"; }
  run_end_fd="${RUN_END[1]:-}" run_end_done="${RUN_END[0]:-}"
  [ -z "$run_end_done" ] || read -r -u "$run_end_done" said 2>/dev/null || true
  if [ "$said" != watching ]; then
    echo "${0##*/}: the watcher of the run's end did not start: build/ is handed back only if the run ends by itself" >&2
    [ -z "$run_end_fd" ] || exec {run_end_fd}>&- {run_end_done}<&-
    run_end_fd="" run_end_done=""
  fi
}

run_end_note() {  # words
  [ -z "$run_end_fd" ] || echo "$*" 2>/dev/null >&"$run_end_fd" || true
}

# The run's last act when it ends by itself: its end of the pipe closed, it waits until the watcher
# is done, so that it returns with build/ handed back. Without a watcher it hands build/ back itself.
await_run_end() {
  if [ -z "$run_end_fd" ]; then
    [ -n "${VELQOR_OWN_NAMESPACES:-}" ] || hand_back_build "$checkout"
    return 0
  fi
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
  namespaces_granted || return 0
  stop_if_checkout_gone
  if [ -n "$run_end_fd" ]; then
    local notes done
    exec {notes}>"/proc/$$/fd/$run_end_fd" {done}<"/proc/$$/fd/$run_end_done"
    export VELQOR_RUN_END="$notes $done"
  fi
  exec "$(held_script in-own-namespaces)" --keep "$checkout" "$@"
}

# The package install (scripts/install-deps, whose apt and dpkg run in a session of their own that
# no signal to the run's group reaches). Interrupted while dpkg works, apt stops between packages
# with dpkg left consistent and exits 0, so its status does not tell: an ending signal the run gets
# meanwhile is passed on to the install as an interrupt, answered at once with one line (apt may take
# minutes to end its batch on a loaded machine), and once the install has ended the run stops,
# saying so. Whatever the install was left with, the next run goes on from there. A program the run
# starts in the background would ignore interrupts (bash's rule for scripts); it is told not to.
# What the install says on its error output is held until it ends (in a file removed as soon as it
# is open; where /tmp has no room for it, it is passed on at once): a checkout removed meanwhile
# ends the run with its one line alone.
install_interrupted() {  # signal
  if [ -z "$install_stopped_by" ]; then
    { [ ! -t 1 ] || printf '\r\033[K'
      echo "${0##*/}: SIG$1: the run stops when the package manager has ended its batch"; } >&2 2>/dev/null || true
    install_stopped_by="$1"
  fi
  kill -INT "$install_pid" 2>/dev/null || true
}
install_packages() {
  local signal status held err=2
  install_stopped_by=""
  stop_if_checkout_gone
  held="$(mktemp 2>/dev/null)" && exec {err}<>"$held" && rm -f -- "$held"
  for signal in "${ending_signals[@]}"; do trap "install_interrupted $signal" "$signal"; done
  env --default-signal=INT,QUIT "$(run_script install-deps)" 2>&"$err" &
  install_pid=$!
  # A signal's trap ends a wait early; the last wait gives the install's own status.
  until status=0; wait "$install_pid" || status=$?; ! kill -0 "$install_pid" 2>/dev/null; do :; done
  status=0
  wait "$install_pid" 2>/dev/null || status=$?
  for signal in "${ending_signals[@]}"; do trap "stop_now $signal" "$signal"; done
  if [ "$err" != 2 ]; then
    checkout_gone || cat "/proc/$$/fd/$err" >&2
    exec {err}>&-
  fi
  if [ -n "$install_stopped_by" ]; then
    say_stopped "$install_stopped_by" "during the package install (the next run goes on with it)"
    exit $((128 + $(kill -l "$install_stopped_by")))
  fi
  stop_if_checkout_gone
  return "$status"
}

# The run's test bed. Before its start the checkout's name is asked for (`scripts/testbed socket`,
# which gives the checkout one where it has none, and says at once where none can be had); from its
# start on the run finds it by its mark (scripts/lib/run-bed.sh), whatever name the checkout carried
# then, and reaches it through the copy of scripts/testbed its start left in its state folder,
# whatever becomes of the checkout meanwhile (removed, or moved to another file system); a test bed
# started by hand, which the run uses, through the copy in the folder the checkout's name names (or
# the checkout's own script, where an older script started it and left none). What the test
# bed's script says is held in the work folder (testbed.out) until it ends, so that a checkout
# removed meanwhile ends the run with its one line alone.
run_bed=""
find_run_bed() {
  local socket
  socket="$("$(run_script testbed)" socket 2>"$work/testbed.out")" || { stop_if_checkout_gone; return 1; }
  run_bed="${socket%/run/pcscd.comm}"
  run_end_note bed "$run_mark"
}
start_run_bed() {
  local marked
  step_on_terminal bash -c 'exec "$@" >"$0" 2>&1' "$work/testbed.out" "$(run_script testbed)" start --owner "$run_mark" ||
    { stop_if_checkout_gone; return 1; }
  ! marked="$(marked_bed "$run_mark")" || run_bed="$marked"
}
run_testbed() {  # command and its arguments
  if [ -f "$run_bed/scripts/testbed" ]; then
    (cd / && bash "$run_bed/scripts/testbed" "$@")
  else
    "$(run_script testbed)" "$@"
  fi
}
# Stops the run's test bed, where its start made it the run's (a test bed that never started for
# the run carries no mark of the run's, and is not the run's).
stop_run_bed() {
  local bed
  bed="$(marked_bed "$run_mark")" || return 0
  step_on_terminal bash "$bed/scripts/testbed" stop --owner "$run_mark"
}

namespaces_granted() { "$(run_script in-own-namespaces)" --probe >/dev/null 2>&1; }

# The run's work folder, in /tmp (the run's own where namespaces can be had). A /tmp with no room
# left (another user may fill the machine's, with blocks or with files) is said in one line: a folder
# takes a file, a page written into it takes a block.
work_folder() {
  local made why
  if made="$(mktemp -d 2>&1)"; then
    why="$({ printf '%4096s' '' >"$made/room"; } 2>&1)" && rm -f -- "$made/room" && { echo "$made"; return 0; }
    rm -rf -- "$made"
    made="$why"
  fi
  echo "${0##*/}: no room for its work folder in ${TMPDIR:-/tmp} (${made##*: }): free some there and run again" >&2
  return 1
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
said_checkout_gone=""
# Runs a command as a step of the run: in a process group of its own, waited for so that a signal
# reaches the run's trap at once. Its exit status.
step() {
  setsid "$@" &
  step_pid=$!
  step_grouped=1
  run_end_note session "$step_pid"
  wait_step
}

# A step that may ask for sudo's password (a caller who is not root: the test bed's start and
# stop): it keeps the run's terminal and process group, without which sudo answers "a terminal is
# required" and finds no password the terminal gave it before. Ending it ends that process alone.
# What sudo says when its prompt is interrupted (Ctrl-C) is left out: the run says it stopped.
step_on_terminal() {
  [ "$(id -u)" -ne 0 ] || { step "$@"; return; }
  "$@" 2> >(grep --line-buffered -vxF 'sudo: a password is required' >&2) &
  step_pid=$!
  step_grouped=""
  wait_step
}

# True once the checkout the run holds is gone: removed, or moved to another file system (copied,
# then removed). The kernel names a removed folder with " (deleted)" after its path (its link count
# tells nothing on an overlay); a folder whose own name ends so is still at that path.
checkout_gone() {
  local at
  at="$(readlink -- "$checkout" 2>/dev/null)" || return 1
  [ "${at% (deleted)}" != "$at" ] && [ ! "$at" -ef "$checkout" ]
}

# The run's one line once its checkout is gone, said once.
say_checkout_gone() {
  [ -z "$said_checkout_gone" ] || return 0
  said_checkout_gone=1
  echo "${0##*/}: its checkout was removed, or moved to another file system, while it ran: stopped" >&2
}

# Where the checkout is gone, nothing of the run after this point could run: it stops with its line.
stop_if_checkout_gone() {
  checkout_gone || return 0
  say_checkout_gone
  exit 1
}

# A step's end is where a run notices that its checkout is gone: nothing after it could run. It
# stops there, saying so.
wait_step() {
  local status=0
  wait "$step_pid" || status=$?
  [ -z "$step_grouped" ] || run_end_note ended "$step_pid"
  step_pid=""
  if [ -z "$said_checkout_gone" ] && checkout_gone; then
    say_checkout_gone
    return 1
  fi
  return "$status"
}

# Ends the running step and everything in its process group: a TERM, and a KILL to what is left a
# second later at most (a timer; a loop of checks is slow on a loaded machine); then whatever is left
# of its session (a compiler in a process group of its own).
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
  [ -z "$step_grouped" ] || end_session "$step_pid"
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
    trap "run_stopped_by=$signal; end_run; exit $((128 + $(kill -l "$signal")))" "$signal"
  done
}

# A run ended by a signal says so once its step has ended (what that step says comes first). The
# cleanup works from the root folder: the checkout may be gone, and a shell started in a folder
# that is gone says so.
run_stopped_by=""
end_run() {
  local status=$?
  trap '' "${ending_signals[@]}"
  [ -z "$run_cleanup_done" ] || return "$status"
  run_cleanup_done=1
  cd /
  end_step
  [ -z "$run_stopped_by" ] || say_stopped "$run_stopped_by"
  "$run_cleanup"
  await_run_end
  return "$status"
}
