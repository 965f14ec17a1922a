#!/usr/bin/env bash
# Root writes nothing through a link a user plants. A caller who is not root (a user id of no account,
# its `sudo` a stand-in served by this test) starts the test bed, while a process of that user
# plants links to a root-only file at the places of the daemon's pid file and socket, and makes
# their folders where it can, from before the start until the start has returned. The file is
# unchanged after the start and the stop, and the caller reached the socket (start waits until it
# lists the readers through it). The test bed is left as found.
#   planted_link_test.sh SOURCE_FOLDER
set -euo pipefail
root="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
testbed="$root/scripts/testbed"
[ "$(id -u)" -eq 0 ] || { echo "acting as another user needs root: skipped"; exit 77; }
# A user id of no account and no process: the stand-in below runs as root what that id asks.
user=""
for candidate in $(seq 4000001 4000100); do
  if ! getent passwd "$candidate" >/dev/null && ! pgrep -U "$candidate" >/dev/null; then
    user="$candidate"
    break
  fi
done
[ -n "$user" ] || { echo "FAILED: no free user id" >&2; exit 1; }
source "$here/as_found.sh"

work="$(mktemp -d)"
chmod 0755 "$work"
mkdir -m 0700 "$work/secret"
mkdir -m 0755 "$work/bin"
target="$work/secret/root-only"
printf 'root-only content\n' >"$target"
chmod 0600 "$target"
standin_pid=""
planter_pid=""

cleanup() {
  local status=$?
  touch "$work/stop-planting"
  [ -z "$planter_pid" ] || wait "$planter_pid" 2>/dev/null || true
  restore_testbed || status=1
  [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
remember_testbed
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME=/ "$@"
}

# The caller's sudo: runs its command as root through the stand-in this test serves.
python3 -u "$here/sudo_standin.py" serve "$work/bin/sudo.socket" "$user" >"$work/standin.out" &
standin_pid=$!
printf '#!/bin/bash\nexec python3 %q run %q "$@"\n' "$here/sudo_standin.py" "$work/bin/sudo.socket" >"$work/bin/sudo"
chmod 0755 "$work/bin/sudo"
until grep -q serving "$work/standin.out" 2>/dev/null; do
  kill -0 "$standin_pid" 2>/dev/null || fail "the sudo stand-in did not start"
  sleep 0.05
done

"$testbed" stop
socket="$(as_user bash "$testbed" socket)"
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

as_user bash "$testbed" start || fail "the caller's start"
touch "$work/stop-planting"
wait "$planter_pid"
planter_pid=""
as_user bash "$testbed" stop || fail "the caller's stop"

printf 'root-only content\n' | cmp -s - "$target" || fail "root wrote through a planted link: $(od -c "$target" | head -n 2)"
[ "$(stat -c '%a %U' "$target")" = "600 root" ] || fail "root changed the file behind a planted link: $(stat -c '%a %U' "$target")"
echo "nothing was written through a planted link"
