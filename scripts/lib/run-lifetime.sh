# Sourced by scripts/test and scripts/demo (after `root` is set): what a run starts ends with it.
#
# Where the machine grants namespaces (root with CAP_SYS_ADMIN), `run_in_own_namespaces` runs the
# script again as process 1 of namespaces of its own (scripts/in-own-namespaces): the kernel ends
# every process of the run when the run ends, SIGKILL included, its test bed's readers listen in its
# own network, and concurrent runs each have their own test bed.
#
# Elsewhere the run cleans up on INT, TERM and HUP: its cleanup ignores further signals and first
# ends the step in the foreground with everything that step started (each step runs in a process
# group of its own, so that the run's trap fires at once rather than when the step ends). A SIGKILL
# there leaves the test bed running; the next run takes it back (scripts/testbed start --owner).

source "$root/scripts/lib/locks.sh"

# Re-runs the script in namespaces of its own, unless it runs there already or none can be had. The
# checkout stays reachable there wherever it lies (under /tmp too), and build/ is handed back to the
# caller of a root run under sudo however the run ends: an interrupt ends process 1 before its
# cleanup could.
run_in_own_namespaces() {  # [in-own-namespaces options] script and its arguments
  [ -z "${VELQOR_OWN_NAMESPACES:-}" ] || return 0
  "$root/scripts/in-own-namespaces" --probe >/dev/null 2>&1 || return 0
  exec "$root/scripts/in-own-namespaces" --keep "$root" --hand-back "$root/build" "$@"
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
  step_pid=""
  return "$status"
}

# Ends the running step and everything in its process group.
end_step() {
  [ -n "$step_pid" ] || return 0
  local target="$step_pid"
  [ -z "$step_grouped" ] || target="-$step_pid"
  kill -TERM -- "$target" 2>/dev/null || true
  wait "$step_pid" 2>/dev/null || true
  kill -KILL -- "$target" 2>/dev/null || true
  step_pid=""
}

# Calls the function CLEANUP once when the run ends: normally, on an error, or on INT, TERM or HUP
# (then exiting with 128 + the signal). The cleanup ignores further INT, TERM and HUP.
on_run_end() {  # cleanup function
  run_cleanup="$1"
  run_cleanup_done=""
  trap 'end_run' EXIT
  trap 'end_run; exit 130' INT
  trap 'end_run; exit 143' TERM
  trap 'end_run; exit 129' HUP
}

end_run() {
  local status=$?
  trap '' INT TERM HUP
  [ -z "$run_cleanup_done" ] || return "$status"
  run_cleanup_done=1
  end_step
  "$run_cleanup"
  return "$status"
}

# Opens FILE for writing as descriptor 7, never through a link at its place: a root run writes
# into folders its caller owns. An existing file is replaced.
open_log() {  # file
  rm -f -- "$1"
  local noclobber_was=+C
  [[ $- == *C* ]] && noclobber_was=-C
  set -C
  exec 7>"$1"
  set "$noclobber_was"
}

# Hands what a root run made in its caller's checkout back to that caller (sudo's SUDO_UID), so
# that the caller can remove it; links are changed themselves, never followed.
return_to_caller() {  # folder...
  [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$(stat -c %u "$root")" = "$SUDO_UID" ] || return 0
  local folder
  for folder in "$@"; do
    [ -e "$folder" ] && chown -R -P -h "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" -- "$folder" 2>/dev/null || true
  done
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

# Builds one at a time in a build folder: runs of one checkout may run together, and two builds in
# one folder would write the same files. The lock is a file of the run's user alone (mode 0600): for
# root, one per build folder under /run/velqor-build, which no other user can open; for another
# user, BUILD.lock beside the build folder. Held until `unlock_build`. Waiting for it is a step that
# says within seconds who holds it, and lasts an hour at most.
lock_build() {  # build folder
  [ "$(id -u)" -ne 0 ] || refuse_linked_build "$1"
  mkdir -p -- "$1"
  local lock="$1.lock"
  if [ "$(id -u)" -eq 0 ]; then
    folder_with_mode 0755 /run/velqor-build
    lock="/run/velqor-build/$(printf '%s' "$1" | sha256sum | cut -c1-16).lock"
  fi
  open_lock 8 "$lock"
  flock -n 8 && return 0
  local holders
  holders="$(lock_holders "$lock")"
  holders="${holders% }"
  echo "waiting for the build folder $1: another run builds there (lock $lock, held by ${holders:-a process this run cannot see})" >&2
  step flock -w 3600 8 || { echo "the build folder $1 stayed locked by another run for an hour" >&2; return 1; }
}

unlock_build() { exec 8>&-; }
