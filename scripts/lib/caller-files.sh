# Sourced by scripts/lib/run-lifetime.sh, scripts/lib/run-end and scripts/demo-manager: what a run
# writes, hands back or opens in folders its caller owns or names (the checkout's build/, a
# screenshot's folder), done with the base system's tools so that nothing found there takes it
# elsewhere: a run as root under sudo follows no link and opens no FIFO another user (or the caller)
# put in its way, and hands back nothing beyond a mount point found inside the folder it hands back.
# A folder is walked by entering it (cd), one part of its path at a time: the working folder, held
# by the kernel, is where every next step starts, whatever is renamed or replaced meanwhile.

# "uid:gid" of the user a root run works for, who owns what it leaves in their folders: the
# user who ran sudo; else, where root runs the scripts directly in a checkout another user owns, that
# owner, as if the owner had run them through sudo (the checkout the run holds, $checkout). Nothing
# for a run that is not root, or that works in root's own checkout.
run_caller() {
  [ "$(id -u)" -eq 0 ] || return 0
  if [[ "${SUDO_UID:-}" =~ ^[0-9]+$ ]]; then
    local gid="${SUDO_GID:-}"
    [[ "$gid" =~ ^[0-9]+$ ]] || gid="$SUDO_UID"
    echo "$SUDO_UID:$gid"
  elif [ -n "${checkout:-}" ]; then
    local owner
    owner="$(stat -L -c %u:%g -- "$checkout" 2>/dev/null)" || return 0
    [ "${owner%:*}" = 0 ] || echo "$owner"
  fi
}

# Enters the folder PART of the working folder, never through a link: a link found there is
# refused, and so is one put there between the look and the entering (the folder entered then is
# not a folder of the one left). With MAKE, a missing folder is made first (the run caller's). A
# refusal leaves its reason in `refusal`.
refusal=""
enter_below() {  # part, [make]
  local part="$1" left
  case "$part" in ""|.) return 0 ;; ..) cd .. && return 0 ;; esac
  left="$(stat -c %d:%i .)" || return 1
  if [ -n "${2:-}" ] && [ ! -e "$part" ] && [ ! -L "$part" ] && mkdir -- "$part" 2>/dev/null; then
    local caller
    caller="$(run_caller)"
    [ -z "$caller" ] || chown -h -- "$caller" "$part"
  fi
  if [ -L "$part" ]; then refusal="$part is a link: not followed"; return 1; fi
  if [ ! -d "$part" ]; then refusal="no folder $part"; return 1; fi
  cd -P -- "$part" 2>/dev/null || { refusal="$part cannot be entered"; return 1; }
  [ "$(stat -c %d:%i ..)" = "$left" ] || { refusal="$part was replaced by a link: not followed"; return 1; }
}

# Enters each folder of the relative PATH in turn (enter_below).
enter_path() {  # relative path, [make]
  local part parts
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do enter_below "$part" "${2:-}" || return 1; done
}

# FOLDER/RELATIVE becomes a new file with SOURCE's content (an absolute path): copied into a file
# made afresh beside it (cp makes a new file exclusively, removing what a racing hand put at that
# name), then renamed into its place: a rename replaces a link or a FIFO found there, never follows
# it. FOLDER is taken as named (the caller named it, or it is the checkout the run holds); the
# folders on RELATIVE's way are entered without following a link, and made when missing. The new
# file is the run caller's.
put_file() {  # source, folder, relative path
  (
    local name="${3##*/}" folders="" temporary caller
    [ "$name" = "$3" ] || folders="${3%/*}"
    cd -- "$2" && enter_path "$folders" make || { echo "put_file $3: ${refusal:-no folder $2}" >&2; exit 1; }
    temporary="$(mktemp -u ".$name.XXXXXXXX")"
    caller="$(run_caller)"
    if cp --remove-destination -- "$1" "$temporary" && { [ -z "$caller" ] || chown -h -- "$caller" "$temporary"; } &&
       mv -fT -- "$temporary" "$name"; then
      exit 0
    fi
    rm -f -- "$temporary"
    exit 1
  )
}

# Opens the folder of each NAME's PATH (a file's path, from / or from the working folder), entering
# every part of its way without following a link, and runs COMMAND with NAME=/proc/self/fd/N for
# each. A folder that is not there, or is reached through a link, is refused in one line (status 2).
open_caller_folders() {  # NAME=PATH... -- COMMAND...
  local name path folder entered fd
  while [ "$1" != -- ]; do
    name="${1%%=*}" path="${1#*=}"
    shift
    folder="$(dirname -- "$path")"
    # The folder's identity and physical path, or its refusal after a "!".
    entered="$(cd -- "$([ "${folder:0:1}" = / ] && echo / || echo .)" && enter_path "$folder" &&
               echo "$(stat -c %d:%i .) $(pwd -P)" || echo "!$refusal")"
    case "$entered" in
      "!no folder"*) echo "${name%_FOLDER} $path: its folder $folder is not there (${entered#!})" >&2; return 2 ;;
      "!"*) echo "${name%_FOLDER} $path: its folder $folder is reached through a link (${entered#!}): refused" >&2; return 2 ;;
    esac
    # Opened by its physical path, and taken only if it is still the folder entered.
    exec {fd}<"${entered#* }"
    [ "$(stat -L -c %d:%i "/proc/self/fd/$fd")" = "${entered%% *}" ] ||
      { echo "${name%_FOLDER} $path: its folder $folder was replaced meanwhile: refused" >&2; return 2; }
    export "$name=/proc/self/fd/$fd"
  done
  shift
  exec "$@"
}

# The working folder and all in it become the caller's (CALLER, uid:gid), but a mount point found
# inside (another file system, or another folder bound there) with all below it. chown -R walks
# physically: it follows no link, and lists no folder through one put in place of a folder meanwhile.
# Only the folders on the way to a mount point are walked here, entered as enter_below does.
hand_over_here() {  # caller, mount points below (physical paths)
  local caller="$1" here entry point inner
  shift
  here="$(pwd -P)"
  chown -h -- "$caller" .
  shopt -s dotglob nullglob
  for entry in *; do
    inner=()
    for point in "$@"; do
      [ "$point" != "$here/$entry" ] || continue 2
      [[ "$point" != "$here/$entry"/* ]] || inner+=("$point")
    done
    if [ "${#inner[@]}" -eq 0 ]; then
      chown -R -h -- "$caller" "$entry" 2>/dev/null || true
    else
      (enter_below "$entry" && hand_over_here "$caller" "${inner[@]}") || true
    fi
  done
}

# build/ of the checkout (a folder held open) and all in it become the run caller's, for a run as
# root, when the checkout is the caller's.
hand_back_build() {  # checkout folder
  local caller points=() point
  caller="$(run_caller)"
  [ -n "$caller" ] && [ "$(stat -L -c %u -- "$1")" = "${caller%:*}" ] || return 0
  while read -r _ _ _ _ point _; do
    points+=("$(printf '%b' "${point//\\/\\0}")")  # mountinfo writes a space as \040
  done </proc/self/mountinfo
  (cd -- "$1" && enter_below build && hand_over_here "$caller" "${points[@]}") || true
}
