# Sourced by scripts/lib/run-lifetime.sh: builds one at a time in a build folder, whoever runs. Runs
# of one checkout may run together, and two builds in one folder would write the same files. The
# lock is `<build folder>.lock`, a plain file of the checkout's owner with mode 0600: root and that
# owner exclude each other, and no other user can open it. It is held (flock) on descriptor 8 of the
# run, and let go when `unlock_build` closes it, or the run ends. The holder writes who it is into
# the lock file, which a run that has to wait prints at once.
# The build folder is named relative to the working folder: the checkout the run holds
# (enter_checkout in scripts/lib/run-lifetime.sh).

# Refuses a build folder reached through a link below the checkout: a root run would build, and
# write its logs, wherever the caller's link points.
refuse_linked_build() {  # build folder
  local place="" part parts
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    place="$place${place:+/}$part"
    [ ! -L "$place" ] || { echo "the build folder $1 is reached through a link ($place): not built" >&2; return 1; }
  done
}

# A lock file fit to be held: a plain file of OWNER with mode 0600, no link.
fit_lock() {  # file, owner uid
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' -- "$1")" = "$2 600" ]
}

# Opens the lock file on descriptor 8. Anything else found at its place (a link, a FIFO, another
# user's file) is removed, and the file made afresh: exclusively, with mode 0600 from its creation,
# then linked into its place (a link never replaces what another run made there meanwhile). What is
# opened is taken only if it is the file at its place, a plain file of OWNER (no link was followed).
open_build_lock() {  # lock file, owner uid
  local lock="$1" owner="$2" made tries
  for ((tries = 0; tries < 20; tries++)); do
    { [ ! -e "$lock" ] && [ ! -L "$lock" ]; } || fit_lock "$lock" "$owner" || rm -f -- "$lock"
    if [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
      made="$(umask 077 && mktemp -- "$lock.XXXXXX")" || return 1
      [ "$(id -u)" = "$owner" ] || chown -h -- "$owner" "$made"
      ln -T -- "$made" "$lock" 2>/dev/null || true
      rm -f -- "$made"
    fi
    fit_lock "$lock" "$owner" || continue
    exec 8<"$lock"
    [ "$(stat -L -c %d:%i /proc/self/fd/8)" = "$(stat -c %d:%i -- "$lock" 2>/dev/null)" ] && fit_lock "$lock" "$owner" &&
      return 0
    exec 8<&-
  done
  echo "something else keeps taking the place of the build lock $(pwd -P)/$lock" >&2
  return 1
}

# This run as a waiting run names it: its pid as the machine sees it (a run in namespaces of its
# own has another pid there: VELQOR_OUTER_PROC), its command and its user.
holder_text() {
  local line pid="$$" command user
  while read -r line; do
    [[ "$line" =~ ^NSpid:[[:space:]]+([0-9]+) ]] && pid="${BASH_REMATCH[1]}"
  done <"${VELQOR_OUTER_PROC:-/proc}/self/status"
  command="$(tr '\0' ' ' </proc/$$/cmdline | cut -d ' ' -f 1-2)"
  user="$(id -un 2>/dev/null)" || user="$(id -u)"  # a user id of no account
  echo "pid $pid (${command% }, user $user)"
}

lock_build() {  # build folder
  [ "$(id -u)" -ne 0 ] || refuse_linked_build "$1" || return 1
  mkdir -p -- "$1"
  local owner path held_by
  owner="$(id -u)"
  [ "$owner" -ne 0 ] || owner="$(stat -c %u .)"
  path="$(pwd -P)/$1"
  open_build_lock "$1.lock" "$owner" || return 1
  if ! flock -n 8; then
    held_by="$(head -n 1 /proc/self/fd/8)"
    echo "waiting for the build folder $path: another run builds there (lock $path.lock, held by ${held_by:-a run}; an hour at most)" >&2
    flock -w 3600 8 || { echo "the build folder $path stayed locked by another run for an hour" >&2; exec 8<&-; return 1; }
  fi
  holder_text >/proc/self/fd/8
}

unlock_build() { exec 8<&-; }
