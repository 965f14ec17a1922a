#!/usr/bin/env bash
# A checkout's name is its own, and its test bed follows the checkout's folder, not its name file.
# - Copies of a named checkout (`cp -a`, two trees of hard links made with `cp -al`, a git worktree)
#   each name themselves anew at their first use, every name distinct, and the checkout, used first,
#   keeps its name.
# - A checkout that loses its name while its test bed runs (.testbed-id removed, cleaned away by
#   `git clean -fdx`, made writable by others, given to another user), in a mount namespace of its
#   own and on the machine's socket: `scripts/testbed stop` there ends that test bed, or the next
#   `start` stops it, saying in one line why, and serves.
# - A name copied into another user's checkout while the test bed runs: start, status and stop
#   there are refused in one line, and the test bed runs on.
# - On a file system that keeps no birth times (ext4 made with 128-byte inodes), in a folder every
#   user may write to (a shared CI folder): a user's checkout whose test bed runs is removed, and
#   another user's new checkout is made there (the test bed holds the removed folder, so the kernel
#   does not give its inode to the new one). In the new checkout, `scripts/testbed` neither sees nor
#   stops the first test bed: `socket` names another one, `status` reports none running, `start`
#   starts a pcscd of its own, and `stop` stops that one; the first one runs on.
# The file system is a loop mount in a mount namespace of the test's own (that part is skipped where
# none can be had, or no loop device).
#   reused_inode_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"

source "$here/free_user.sh"
mapfile -t users < <(free_user_ids 4000701 4000750 3) && [ "${#users[@]}" -eq 3 ] || fail "no free user ids"
pid_of() { sed -nE '1s/.*pcscd: pid ([0-9]+), socket .*/\1/p'; }  # from status
runs_pcscd() { [ "/proc/$1/exe" -ef /usr/sbin/pcscd ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# A checkout that is a git repository, .testbed-id ignored as in the project's own.
git_checkout() {  # DEST
  copy_checkout "$1"
  echo /.testbed-id >"$1/.gitignore"
  git -C "$1" init -q && git -C "$1" add -A &&
    git -C "$1" -c user.name=test -c user.email=test@localhost commit -qm checkout || fail "git init in $1"
}

named="$work/named"
git_checkout "$named"
name="$("$named/scripts/testbed" socket)"
# how the copy is made (from the named checkout, at copies/N)
copies=("cp -a" "cp -al" "cp -al" "git worktree")
mkdir "$work/copies"
declare -A seen=(["$name"]=named)
for ((n = 0; n < ${#copies[@]}; n++)); do
  how="${copies[$n]}" copied="$work/copies/$n"
  case "$how" in
    "git worktree") git -C "$named" worktree add -q "$copied" 2>/dev/null || fail "git worktree add" ;;
    *) $how "$named" "$copied" ;;
  esac
  socket="$("$copied/scripts/testbed" socket)"
  [ -z "${seen[$socket]:-}" ] || fail "a copy made by $how names the test bed of ${seen[$socket]} ($socket)"
  seen[$socket]="a copy made by $how"
done
[ "$("$named/scripts/testbed" socket)" = "$name" ] || fail "a checkout lost its test bed's name $name to its copies"
echo "copies of a checkout (${copies[*]}) named test beds of their own, all distinct; the checkout kept its own"

# what becomes of the name while the test bed runs | where the test bed runs | what the owner runs then
losses=(
  "removed|namespace|stop" "cleaned away by git clean -fdx|machine|stop" "made writable by others|namespace|stop"
  "given to another user|machine|stop" "removed|machine|start" "cleaned away by git clean -fdx|namespace|start"
)
lost="$work/lost"
for loss in "${losses[@]}"; do
  IFS='|' read -r what mode then <<<"$loss"
  drop=()
  [ "$mode" = namespace ] || drop=(capsh --drop=cap_sys_admin --)
  rm -rf "$lost"
  git_checkout "$lost"
  "${drop[@]}" "$lost/scripts/testbed" start >/dev/null 2>&1 || fail "the start before the name was $what ($mode)"
  said="$("$lost/scripts/testbed" status)"
  pid="$(pid_of <<<"$said")"
  [ -n "$pid" ] || fail "status names no pcscd ($what, $mode)"
  # Where no mount namespace can be had at all, both rows run on the machine's socket.
  grep -q "on the machine's socket" <<<"$said" && mode=machine || mode=namespace
  case "$what" in
    removed) rm "$lost/.testbed-id" ;;
    "cleaned away by git clean -fdx") git -C "$lost" clean -qfdx ;;
    "made writable by others") chmod o+w "$lost/.testbed-id" ;;
    "given to another user") chown "${users[2]}" "$lost/.testbed-id" ;;
  esac
  said="$("${drop[@]}" "$lost/scripts/testbed" "$then" 2>&1)" || { echo "$said" >&2; fail "$then after the name was $what ($mode)"; }
  ! runs_pcscd "$pid" || fail "$then after the name was $what ($mode) left the checkout's test bed (pcscd $pid) running"
  grep -q "^the test bed this checkout started under the name [0-9a-f]\{16\} (pcscd $pid), a name it no longer carries" <<<"$said" ||
    { echo "$said" >&2; fail "$then after the name was $what ($mode) did not say why it stopped pcscd $pid"; }
  if [ "$then" = start ]; then
    "$lost/scripts/testbed" status >/dev/null || fail "the start after the name was $what ($mode) does not serve"
  fi
  "${drop[@]}" "$lost/scripts/testbed" stop
  echo "a checkout whose name was $what while its test bed ran ($mode): its $then ended that test bed, saying why"
done

# Another user copies the name of a running test bed into a checkout of theirs: refused there.
"$named/scripts/testbed" start >/dev/null 2>&1 || fail "the named checkout's start"
pid="$("$named/scripts/testbed" status | pid_of)"
chmod 0755 "$work"
theirs="$work/theirs"
copy_checkout "$theirs"
chown -R "${users[1]}:${users[1]}" "$theirs"
setpriv --reuid="${users[1]}" --regid="${users[1]}" --clear-groups bash -c 'cd "$0" && : >.testbed-id &&
  printf "%s %s:%s:%s\n" "$1" "$(stat -f -c %i .testbed-id)" "$(stat -c %i:%W .testbed-id)" "$(stat -c %i .)" >.testbed-id' \
  "$theirs" "$(cut -d' ' -f1 "$named/.testbed-id")"
for command in start status stop; do
  if said="$("$theirs/scripts/testbed" "$command" 2>&1)"; then echo "$said" >&2; fail "$command with a copied name answered"; fi
  grep -qx "scripts/testbed: $command refused: the test bed .* is the one of another checkout, $named of .*" <<<"$said" &&
    [ "$(grep -c . <<<"$said")" -eq 1 ] || { echo "$said" >&2; fail "$command with a copied name was not refused in one line"; }
  runs_pcscd "$pid" || fail "$command with a copied name ended the test bed it names"
done
"$named/scripts/testbed" stop
echo "a name another user copied: start, status and stop there were refused in one line, and the test bed ran on"

[ -n "$isolated" ] ||
  { echo "the file system is mounted in a mount namespace of the test's own, which this machine does not grant (no CAP_SYS_ADMIN): skipped"; exit 77; }
command -v mkfs.ext4 >/dev/null || { echo "no mkfs.ext4 (e2fsprogs) to make the file system: skipped"; exit 77; }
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
[ "$(stat -c %i "$checkout")" != "$inode" ] || fail "the new checkout got the inode ($inode) of the one whose test bed runs"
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
echo "a new checkout where a removed one lay (no birth times): socket, status, start and stop there left the first test bed alone"
