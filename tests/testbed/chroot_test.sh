#!/usr/bin/env bash
# The test bed in a root entered through chroot, as schroot, sbuild, pbuilder and many build hosts
# enter theirs: the machine's own root, bound (rbind) onto a folder and entered with chroot. There
# `scripts/testbed start` serves its readers, `status` names its daemon, and `stop` ends it; seen
# from the chroot, the daemon's program (in a mount namespace of its own) shows the path the outer
# machine sees, and the script still knows it as its own. The test runs in namespaces of its own
# (in_own_namespaces.sh): the bound root, the test bed and its readers are seen nowhere else.
#   chroot_test.sh SOURCE_FOLDER
set -euo pipefail
source_folder="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "chroot and mount need root: skipped"; exit 77; }
source "$here/in_own_namespaces.sh" "$source_folder" "$0" "$@"
[ -n "$isolated" ] || { echo "no CAP_SYS_ADMIN here (no namespaces, no bind mount): skipped"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

testbed="$source_folder/scripts/testbed"
chrooted="$(mktemp -d)"
mount --rbind / "$chrooted"
in_chroot() { chroot "$chrooted" "$@"; }
cleanup() {
  local status=$?
  in_chroot bash "$testbed" stop >/dev/null 2>&1 || status=1
  umount -R -l "$chrooted" 2>/dev/null || true
  rmdir "$chrooted" 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT

in_chroot bash "$testbed" start || fail "scripts/testbed start in a chroot"
status="$(in_chroot bash "$testbed" status)" || fail "status in a chroot: $status"
echo "$status"
grep -q "in a mount namespace of its own" <<<"$status" || fail "the test bed did not run in a namespace of its own"
pid="$(sed -nE 's/.*pid ([0-9]+), socket .*/\1/p' <<<"$status")"
[ -n "$pid" ] && [ "$pid" != unknown ] || fail "status names no daemon"
in_chroot bash "$testbed" start >/dev/null || fail "a second start in the chroot did not take the serving test bed"
[ "$(sed -nE 's/.*pid ([0-9]+), socket .*/\1/p' <<<"$(in_chroot bash "$testbed" status)")" = "$pid" ] ||
  fail "a second start replaced the serving daemon $pid"
in_chroot bash "$testbed" stop || fail "stop in a chroot"
[ ! -e "/proc/$pid" ] || fail "stop in a chroot left pcscd $pid running"
echo "the test bed started, served and stopped in a chroot"
