#!/usr/bin/env bash
# The manager demo's X server is the run's own (scripts/lib/own-display.sh), in a private /tmp and
# network (the test runs in namespaces of its own, as the demo does). For each case: a plain start,
# where another user's client is refused and the run's own client is admitted; a socket folder
# /tmp/.X11-unix made by another user, where the run uses no display of a folder that user still
# holds; and another user's
# listening sockets at the first displays' names (the socket files and their abstract twins), where
# the run either gets a display of its own, which its client reaches while no squatter is
# connected to, or fails.
#   own_display_test.sh SOURCE_FOLDER
set -euo pipefail
source_folder="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "acting as another user needs root: skipped"; exit 77; }
source "$here/in_own_namespaces.sh" "$source_folder" "$0" "$@"
[ -n "$isolated" ] || { echo "no private /tmp and network here: skipped"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
source "$source_folder/scripts/lib/own-display.sh"

source "$here/free_user.sh"
user="$(free_user_ids 4000201 4000300 1)" || fail "no free user id"
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups env -i PATH=/usr/bin:/bin HOME=/ "$@"; }

work="$(mktemp -d)"
chmod 0755 "$work"
pids=()
display_pid=""
cleanup() {
  local status=$? pid
  for pid in "${pids[@]}" $display_pid; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# A run's start, in a folder of its own (0700, as a run's work folder). Its status.
run_start() {  # case
  mkdir -m 0700 "$work/$1"
  ( start_own_display "$work/$1" && echo "$DISPLAY $XAUTHORITY $display_pid" >"$work/$1.display" ||
      { echo "$display_pid" >"$work/$1.display-pid"; exit 1; } )
}
end_display() {  # case
  local pid
  pid="$(cut -d' ' -f3 "$work/$1.display" 2>/dev/null || cat "$work/$1.display-pid" 2>/dev/null || true)"
  [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; until gone "$pid"; do sleep 0.05; done; }
  rm -rf /tmp/.X11-unix /tmp/.X*-lock
}
gone() { [ ! -e "/proc/$1" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }
geometry() { DISPLAY="$1" XAUTHORITY="$2" xdotool getdisplaygeometry 2>/dev/null; }

plain() {
  run_start plain || fail "a plain start did not get a display"
  read -r display auth _ <"$work/plain.display"
  [ "$(geometry "$display" "$auth")" = "1920 1080" ] || fail "the run's own client did not reach its display $display"
  if as_user env DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1; then
    fail "another user's client reached the run's display $display"
  fi
  echo "plain: the run's display $display admits its own client and refuses another user's"
  end_display plain
}

foreign_folder() {
  as_user mkdir -m 1777 /tmp/.X11-unix
  if run_start foreign 2>"$work/foreign.err"; then
    # Xvfb makes the folder root's: then no other user can put a socket in the place of its own.
    read -r display auth _ <"$work/foreign.display"
    [ "$(stat -c '%u %a' /tmp/.X11-unix)" = "0 1777" ] ||
      fail "a display was taken in a socket folder of another user: $display in $(stat -c '%u %a' /tmp/.X11-unix)"
    [ "$(geometry "$display" "$auth")" = "1920 1080" ] || fail "the run's own client did not reach its display $display"
    echo "foreign folder: taken over by root before the display $display was used"
  else
    grep -q "not its own alone" "$work/foreign.err" || fail "the refusal does not say why: $(cat "$work/foreign.err")"
    echo "foreign folder: refused ($(head -n 1 "$work/foreign.err"))"
  fi
  end_display foreign
}

squatted() {
  mkdir -m 1777 /tmp/.X11-unix
  touch "$work/squat.log"
  chown "$user" "$work/squat.log"
  as_user python3 -c '
import os, select, socket, sys
log = open(sys.argv[1], "a", buffering=1)
listeners = []
for n in range(3):
    for name in ("\0/tmp/.X11-unix/X%d" % n, "/tmp/.X11-unix/X%d" % n):
        s = socket.socket(socket.AF_UNIX)
        s.bind(name)
        s.listen(8)
        listeners.append(s)
log.write("listening\n")
while True:
    for s in select.select(listeners, [], [])[0]:
        s.accept()
        log.write("accepted\n")' "$work/squat.log" &
  pids+=($!)
  until grep -q listening "$work/squat.log"; do kill -0 "${pids[-1]}" || fail "the squatter did not start"; sleep 0.05; done
  if run_start squatted 2>"$work/squatted.err"; then
    read -r display auth _ <"$work/squatted.display"
    [[ ! "$display" =~ ^:[012]$ ]] || fail "the run took the squatted display $display"
    [ "$(geometry "$display" "$auth")" = "1920 1080" ] || fail "the run's own client did not reach its display $display"
    echo "squatted: the run got the display $display of its own"
  else
    echo "squatted: refused ($(head -n 1 "$work/squatted.err"))"
  fi
  ! grep -q accepted "$work/squat.log" || fail "a client of the run connected to another user's socket"
  end_display squatted
}

plain
foreign_folder
squatted
