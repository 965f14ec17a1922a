# Sourced by scripts/testbed and scripts/lib/run-lifetime.sh: the locks a run takes. A lock is a
# file only its user can open (mode 0600 from its creation: another user who could open it could
# hold it for ever), and a run that has to wait for one says within seconds what it waits for and
# who holds it, then waits.

# Makes FOLDER (and its missing parents) with MODE whatever the caller's umask, and mends the mode
# of one that exists: a folder left 0700 by a run under umask 077 would lock every other user out.
folder_with_mode() {  # mode, folder
  mkdir -p -- "$2"
  chmod "$1" -- "$2"
}

# Opens FILE as a lock on descriptor FD. The file is made with mode 0600 as it is created (umask
# 077 for that open alone); one that is not a plain file of this user with that mode (left by an
# older run, or planted) is replaced, so that no descriptor opened on it by another user counts.
open_lock() {  # fd, file
  local fd="$1" file="$2" was
  if [ -e "$file" ] || [ -L "$file" ]; then
    [ -f "$file" ] && [ ! -L "$file" ] && [ "$(stat -c '%u %a' -- "$file")" = "$(id -u) 600" ] ||
      rm -f -- "$file"
  fi
  was="$(umask)"
  umask 077
  eval "exec $fd>>\"\$file\""
  umask "$was"
}

# Who holds the lock on FILE: "pid N (program, user U)" for each holder the kernel lists. A holder
# in a process-id namespace this one does not see (another run in namespaces of its own) is listed
# with pid 0.
lock_holders() {  # file
  local inode pid seen=" "
  inode="$(stat -c %i -- "$1" 2>/dev/null)" || return 0
  for pid in $(awk -v inode="$inode" '$2 != "->" { split($(NF - 2), at, ":"); if (at[3] == inode) print $(NF - 3) }' \
                 /proc/locks 2>/dev/null); do
    [[ "$pid" =~ ^[0-9]+$ ]] && [[ "$seen" != *" $pid "* ]] || continue
    seen+="$pid "
    if [ "$pid" = 0 ]; then
      printf 'a process of another run in namespaces of its own '
    else
      printf 'pid %s (%s, user %s) ' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null || echo '?')" \
        "$(stat -c %U "/proc/$pid" 2>/dev/null || echo '?')"
    fi
  done
}

# Takes the lock open on FD (exclusive), waiting SECONDS at most. After two seconds it says what it
# waits for (WHAT) and who holds the lock; it fails with a line saying so when the time is up.
take_lock() {  # fd, file, what, seconds
  flock -w 2 "$1" && return 0
  local holders
  holders="$(lock_holders "$2")"
  holders="${holders% }"
  echo "waiting for $3 (its lock $2 is held by ${holders:-a process this run cannot see})" >&2
  flock -w "$4" "$1" && return 0
  echo "$3 stayed locked for $4 s more (lock $2, held by ${holders:-a process this run cannot see})" >&2
  return 1
}
