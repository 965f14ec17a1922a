#!/usr/bin/env bash
# Root writes nothing through a link a user plants. A caller who is not root (a user id of no account,
# its `sudo` a stand-in served by this test) starts the test bed of a copy of the scripts, while a
# process of that user plants links to a root-only file at the places of the daemon's pid file and
# socket, and makes their folders where it can, from before the start until the start has returned.
# The file is unchanged after the start and the stop, and the caller reached the socket (start waits
# until it lists the readers through it). This checkout's test bed is stopped meanwhile (its reader
# ports are the copy's) and left as found.
#   planted_link_test.sh SOURCE_FOLDER
set -euo pipefail
root="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
testbed="$root/scripts/testbed"
source "$here/another_user_test.sh" "$root" "$0" "$@"
mkdir -m 0700 "$work/secret"
target="$work/secret/root-only"
printf 'root-only content\n' >"$target"
chmod 0600 "$target"
planter_pid=""

cleanup() {
  local status=$?
  touch "$work/stop-planting"
  [ -z "$planter_pid" ] || wait "$planter_pid" 2>/dev/null || true
  finish_another_user_test "$status"
}
begin_another_user_test

stop_found_testbed
socket="$(as_user bash "$copied" socket)"
places=("$(dirname "$socket")/pcscd.pid" "$socket")
echo "planting links at ${places[*]}"
as_user python3 -c '
import os, sys
target, stop, places = sys.argv[1], sys.argv[2], sys.argv[3:]
planted = 0
while not os.path.exists(stop):
    for place in places:
        try:
            os.makedirs(os.path.dirname(place), exist_ok=True)
            os.symlink(target, place)
            planted += 1
        except OSError:
            pass
print("links planted:", planted)' "$target" "$work/stop-planting" "${places[@]}" &
planter_pid=$!

as_user bash "$copied" start || fail "the caller's start"
touch "$work/stop-planting"
wait "$planter_pid"
planter_pid=""
as_user bash "$copied" stop || fail "the caller's stop"

printf 'root-only content\n' | cmp -s - "$target" || fail "root wrote through a planted link: $(od -c "$target" | head -n 2)"
[ "$(stat -c '%a %U' "$target")" = "600 root" ] || fail "root changed the file behind a planted link: $(stat -c '%a %U' "$target")"
echo "nothing was written through a planted link"
