#!/usr/bin/env bash
# The manager demo's screenshot and trace, asked for in /tmp by a root run under sudo, land where the
# caller said, as files of the caller's own: in the caller's /tmp (the demo runs in namespaces of its
# own, whose /tmp is private), never through a link another user keeps planting at the screenshot's
# place, never into a FIFO another user reads at the trace's place. A folder that is not there is
# refused at once. Without namespaces (no CAP_SYS_ADMIN) the demo leaves nothing of root's in the
# machine's /tmp (the manager's log folder /tmp/velqor-0 was one). The test runs in namespaces of its
# own (its /tmp is the caller's, and the machine's, /tmp here); the demo runs from the build folder
# given (VELQOR_DEMO_BUILD).
#   demo_outputs_test.sh BUILD SOURCE_FOLDER
set -euo pipefail
build="$1"
source_folder="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "a root run under sudo needs root: skipped"; exit 77; }
source "$here/in_own_namespaces.sh" "$source_folder" "$0" "$@"
[ -n "$isolated" ] || { echo "no /tmp of its own here: skipped"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

source "$here/free_user.sh"
free_ids="$(free_user_ids 4000401 4000500 2)" || fail "no two free user ids"
read -r caller other <<<"$(echo $free_ids)"
as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups env -i PATH=/usr/bin:/bin HOME=/ "$@"; }

work="$(mktemp -d)"
cleanup() {
  local status=$?
  # What ran as the other user ends with the test: that user id had no process before it.
  pkill -KILL -U "$other" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
chmod 0755 "$work"
mkdir -m 0700 "$work/secret"
printf 'root-only content\n' >"$work/secret/root-only"
chmod 0600 "$work/secret/root-only"
shot="/tmp/demo-shot-$$.png"
trace="/tmp/demo-trace-$$.txt"

# A folder that is not there: refused before anything is built or started.
if out="$(env -u DISPLAY VELQOR_DEMO_BUILD="$build" VELQOR_DEMO_SHOT=/tmp/no-such-folder/shot.png timeout 20 \
          "$source_folder/scripts/demo-manager" 2>&1)"; then
  fail "a screenshot asked for in a folder that is not there was not refused"
fi
grep -q "its folder /tmp/no-such-folder is not there" <<<"$out" || fail "the refusal does not say why: $out"
[ "$(wc -l <<<"$out")" = 1 ] || fail "the refusal is not one line: $out"
echo "a screenshot in a folder that is not there was refused at once, in one line"

# A link anywhere in the path of the screenshot's or trace's folder, one of another user's to a
# root-only folder: refused before anything is built or started, nothing written there.
mkdir -m 0700 "$work/secret/shots"
mkdir -m 0755 "$work/others"
chown "$other" "$work/others"
as_other ln -s "$work/secret/shots" "$work/others/shots"
as_other ln -s "$work/others" "$work/others/again"
for output in SHOT TRACE; do
  for asked in "$work/others/shots/out" "$work/others/again/not-needed/out" "$work/others/shots/inner/../out"; do
    if out="$(env -u DISPLAY VELQOR_DEMO_BUILD="$build" "VELQOR_DEMO_$output=$asked" timeout 20 \
              "$source_folder/scripts/demo-manager" 2>&1)"; then
      fail "a $output asked for through a link ($asked) was not refused"
    fi
    grep -q "is reached through a link .*: refused" <<<"$out" || fail "the refusal of $asked does not say why: $out"
    [ "$(wc -l <<<"$out")" = 1 ] || fail "the refusal of $asked is not one line: $out"
  done
done
[ -z "$(ls -A "$work/secret/shots")" ] || fail "something was written through a link: $(ls -A "$work/secret/shots")"
echo "a screenshot or trace asked for through a link in its folder's path was refused at once"

# The other user plants links to the root-only file at the screenshot's place, again and again, and
# reads a FIFO at the trace's place.
touch "$work/fifo-got"
chown "$other" "$work/fifo-got"
as_other python3 -c '
import os, sys, time
target, place, stop = sys.argv[1:]
while not os.path.exists(stop):
    try:
        os.symlink(target, place)
    except OSError:
        time.sleep(0.001)' "$work/secret/root-only" "$shot" "$work/stop" &
planter=$!
as_other mkfifo "$trace"
cp "$here/read_fifo.py" "$work/" && chmod a+r "$work/read_fifo.py"
as_other python3 "$work/read_fifo.py" "$trace" "$work/fifo-got" >"$work/reader.out" 2>&1 &
until grep -q reading "$work/reader.out"; do sleep 0.05; done

env -u DISPLAY -u VELQOR_OWN_NAMESPACES -u VELQOR_OUTER_PROC -u VELQOR_ISOLATED_TEST SUDO_UID="$caller" \
  SUDO_GID="$caller" VELQOR_DEMO_BUILD="$build" VELQOR_DEMO_SHOT="$shot" VELQOR_DEMO_TRACE="$trace" \
  timeout 240 "$source_folder/scripts/demo-manager" >"$work/demo.log" 2>&1 || { cat "$work/demo.log" >&2; fail "the demo failed"; }
touch "$work/stop"
wait "$planter"

printf 'root-only content\n' | cmp -s - "$work/secret/root-only" || fail "the screenshot was written through a planted link"
[ ! -s "$work/fifo-got" ] || fail "the trace was written into another user's FIFO"
[ -f "$shot" ] && [ ! -L "$shot" ] && [ "$(head -c 4 "$shot" | od -An -c | tr -d ' ')" = '211PNG' ] ||
  fail "no screenshot of its own at $shot: $(ls -l "$shot")"
[ -f "$trace" ] && [ ! -p "$trace" ] && grep -q 'certificate-card' "$trace" || fail "no trace of its own at $trace"
[ "$(stat -c %u "$shot") $(stat -c %u "$trace")" = "$caller $caller" ] || fail "the screenshot or trace is not the caller's"
echo "the screenshot and the trace reached the caller's /tmp as files of the caller's, past a planted link and a FIFO"

# Without namespaces: nothing of root's is left in /tmp but the X servers' socket folder every X
# server makes (root's and sticky, as on any machine with a display).
before="$(ls -A /tmp | sort)"
env -u DISPLAY -u VELQOR_OWN_NAMESPACES -u VELQOR_OUTER_PROC -u VELQOR_ISOLATED_TEST SUDO_UID="$caller" \
  SUDO_GID="$caller" VELQOR_DEMO_BUILD="$build" VELQOR_DEMO_SHOT="$work/shot.png" \
  timeout 240 capsh --drop=cap_sys_admin -- "$source_folder/scripts/demo-manager" >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log" >&2; fail "the demo without namespaces failed"; }
left="$(comm -13 <(echo "$before") <(ls -A /tmp | sort) | while read -r name; do
          [ "$name" = .X11-unix ] || [ "$(stat -c %u "/tmp/$name")" != 0 ] || echo "$name"; done)"
[ -z "$left" ] || fail "the demo without namespaces left root's $(tr '\n' ' ' <<<"$left")in /tmp"
echo "the demo without namespaces left nothing of root's in /tmp"
