#!/usr/bin/env bash
# A checkout's name is its own. A copy of a named checkout (`cp -a`), and a tree of hard links to it
# (`cp -al`), each name themselves anew at their first use, and the checkout, used first, keeps its
# name. On a file system that keeps no birth times (ext4 made with 128-byte inodes), in a folder
# every user may write to (a shared CI folder): a user's checkout whose test bed runs is removed, and
# another user's new checkout there gets its inode. In the new checkout, `scripts/testbed` neither
# sees nor stops the first test bed: `socket` names another one, `status` reports none running,
# `start` starts a pcscd of its own, and `stop` stops that one; the first one runs on.
# The file system is a loop mount in a mount namespace of the test's own (that part is skipped where
# none can be had, or no loop device).
#   reused_inode_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"

named="$work/named"
copy_checkout "$named"
name="$("$named/scripts/testbed" socket)"
cp -al "$named" "$work/linked"
cp -a "$named" "$work/copied"
[ "$("$named/scripts/testbed" socket)" = "$name" ] || fail "a checkout copied lost its test bed's name $name"
for copied in linked copied; do
  [ "$("$work/$copied/scripts/testbed" socket)" != "$name" ] || fail "a copy of a checkout ($copied) names the checkout's test bed $name"
done
[ "$("$named/scripts/testbed" socket)" = "$name" ] || fail "a checkout lost its test bed's name $name to its copies"
echo "a copy of a checkout and a tree of hard links to it named test beds of their own; the checkout kept its own"

[ -n "$isolated" ] ||
  { echo "the file system is mounted in a mount namespace of the test's own, which this machine does not grant (no CAP_SYS_ADMIN): skipped"; exit 77; }
command -v mkfs.ext4 >/dev/null || { echo "no mkfs.ext4 (e2fsprogs) to make the file system: skipped"; exit 77; }
source "$here/free_user.sh"
mapfile -t users < <(free_user_ids 4000701 4000750 2) && [ "${#users[@]}" -eq 2 ] || fail "no free user ids"

chmod 0755 "$work"
truncate -s 64M "$work/fs.img"
mkfs.ext4 -q -F -I 128 -b 4096 "$work/fs.img" >/dev/null 2>&1 || fail "mkfs.ext4 -I 128"
mkdir "$work/fs"
mount -o loop "$work/fs.img" "$work/fs" 2>/dev/null || { echo "no loop device to mount the file system: skipped"; exit 77; }
first_pid=""
cleanup() {
  local status=$?
  [ -z "$first_pid" ] || kill "$first_pid" 2>/dev/null || true
  umount -l "$work/fs" 2>/dev/null || true
  finish_root_run_test "$status"
}
trap cleanup EXIT
shared="$work/fs/shared"
mkdir -m 1777 "$shared"
checkout="$shared/check out's"

pid_of() { sed -nE '1s/.*pcscd: pid ([0-9]+), socket .*/\1/p'; }  # from status
runs_pcscd() { [ "/proc/$1/exe" -ef /usr/sbin/pcscd ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
testbed() { "$checkout/scripts/testbed" "$@"; }

copy_checkout "$checkout"
chown -R "${users[0]}:${users[0]}" "$checkout"
[ "$(stat -c %W "$checkout")" = 0 ] || fail "the file system keeps birth times"
inode="$(stat -c %i "$checkout")"
testbed start >/dev/null 2>&1 || fail "the first checkout's start"
first_socket="$(testbed socket)"
first_pid="$(testbed status | pid_of)"
[ -n "$first_pid" ] || fail "the first checkout's status names no pcscd"
rm -rf "$checkout"
setpriv --reuid="${users[1]}" --regid="${users[1]}" --clear-groups mkdir "$checkout"
[ "$(stat -c %i "$checkout")" = "$inode" ] || fail "the new checkout did not get the removed one's inode ($inode)"
copy_checkout "$checkout"
chown -R "${users[1]}:${users[1]}" "$checkout"

[ "$(testbed socket)" != "$first_socket" ] || fail "the new checkout names the first one's socket $first_socket"
if said="$(testbed status 2>&1)" || [ "$(pid_of <<<"$said")" = "$first_pid" ]; then
  echo "$said" >&2
  fail "status in the new checkout reports the first checkout's test bed (pcscd $first_pid)"
fi
testbed start >/dev/null 2>&1 || fail "the new checkout's start"
pid="$(testbed status | pid_of)"
[ -n "$pid" ] && [ "$pid" != "$first_pid" ] || fail "start in the new checkout took over the first checkout's test bed (pcscd $first_pid)"
testbed stop || fail "the new checkout's stop"
runs_pcscd "$first_pid" || fail "stop in the new checkout stopped the first checkout's test bed (pcscd $first_pid)"
! runs_pcscd "$pid" || fail "stop in the new checkout left its own pcscd $pid running"
echo "a new checkout given a removed one's inode (no birth times): socket, status, start and stop there left the first test bed alone"
