# Sourced by scripts/demo-manager: an X server of the run's own. Xvfb picks a display no other
# server holds (-displayfd) and admits only clients with the run's cookie (an authority file in the
# run's work folder, -auth); the display is taken only once both of its local sockets, the socket
# file in /tmp/.X11-unix and its abstract twin (which clients try first), are seen to be this
# Xvfb's. A display that cannot be had so is an error: never another user's server, which would get
# root's window, its keystrokes and its screenshot.
#   start_own_display WORK   sets DISPLAY, XAUTHORITY and display_pid, or fails saying why

# The inodes of the sockets a process holds, one a line.
socket_inodes() {  # pid
  local fd
  for fd in /proc/"$1"/fd/*; do readlink "$fd" 2>/dev/null; done | sed -nE 's/^socket:\[([0-9]+)\]$/\1/p'
}

# True when every listening socket bound to NAME is one of the inodes given, and one is.
bound_by() {  # name, inodes (one a line)
  awk -v name="$1" 'NR == FNR { ours[$1] = 1; next }
                    FNR > 1 && $8 == name && $4 == "00010000" { seen = 1; if (!($7 in ours)) stranger = 1 }
                    END { exit !(seen && !stranger) }' <(printf '%s\n' "$2") /proc/net/unix
}

# The socket folder must be root's (or this user's) and sticky, and the socket file this user's:
# else another user could put a socket of theirs in its place after the check.
socket_place_safe() {  # display number
  local folder=/tmp/.X11-unix
  [ ! -L "$folder" ] && [ -d "$folder" ] && [ ! -L "$folder/X$1" ] && [ -S "$folder/X$1" ] || return 1
  local owner mode
  read -r owner mode < <(stat -c '%u %a' "$folder")
  [ "$owner" = 0 ] || [ "$owner" = "$(id -u)" ] || return 1
  mode=$((8#$mode))
  (( (mode & 01000) || !(mode & 022) )) || return 1
  [ "$(stat -c %u "$folder/X$1")" = "$(id -u)" ]
}

# The cookie goes to xauth on its standard input: a command line is readable by every user.
add_cookie() {  # authority file, display, cookie
  printf 'add %s MIT-MAGIC-COOKIE-1 %s\n' "$2" "$3" | xauth -q -f "$1" source -
}

start_own_display() {  # work folder
  local auth="$1/Xauthority" fifo="$1/display-number" n=""
  (umask 077; : >"$auth")
  # The server reads every cookie of its file whatever display it names; the clients' entry, for the
  # display the server picks, is added once it is known.
  local cookie
  cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  add_cookie "$auth" :0 "$cookie"
  mkfifo -m 0600 "$fifo"
  Xvfb -displayfd 3 -auth "$auth" -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" >"$1/xvfb.log" 2>&1 &
  display_pid=$!
  read -r -t 30 n <"$fifo" || true
  if ! [[ "$n" =~ ^[0-9]+$ ]]; then
    echo "Xvfb did not start a display of its own:" >&2
    tail -n 5 "$1/xvfb.log" >&2
    return 1
  fi
  local inodes
  inodes="$(socket_inodes "$display_pid")"
  if ! socket_place_safe "$n" || ! bound_by "/tmp/.X11-unix/X$n" "$inodes" || ! bound_by "@/tmp/.X11-unix/X$n" "$inodes"; then
    echo "the display :$n that Xvfb took is not its own alone (another program holds a socket of it," \
         "or /tmp/.X11-unix is not root's and sticky): not used" >&2
    return 1
  fi
  add_cookie "$auth" ":$n" "$cookie"
  export DISPLAY=":$n" XAUTHORITY="$auth"
}
