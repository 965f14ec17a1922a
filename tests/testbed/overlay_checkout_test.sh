#!/usr/bin/env bash
# A checkout in an overlay (a container whose image holds it, a live system) keeps its test bed:
# `scripts/testbed start`, then a write below the checkout (which copies an image's folder up into
# the upper layer: it shows another birth time from then on) and the kernel's caches of folders
# dropped (as memory pressure does: where the upper layer lies on another file system than the
# lower, as a tmpfs above an image does, a folder's inode number is the overlay's own, given anew
# when the folder is read again), then `socket` prints what it printed before, `status` lists the
# readers of the same pcscd, and `stop` ends it. A table: the checkout in the lower layer (both
# layers on one file system, as a container's) or in the upper layer (on a tmpfs), the test bed in
# a mount namespace of its own or, without CAP_SYS_ADMIN, on the machine's socket. And a demo (a
# root run under sudo for the checkout's owner, without CAP_SYS_ADMIN) from a checkout in the lower
# layer runs to its end on its test bed (demo_project.sh: the tests' socket and the card's serve the
# test bed the run started).
# The overlays are mounted in a mount namespace of the test's own (skipped where none can be had, or
# where the test's folder lies on an overlay itself, as in a container).
#   overlay_checkout_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
[ -n "$isolated" ] ||
  { echo "the overlays are mounted in a mount namespace of the test's own, which this machine does not grant (no CAP_SYS_ADMIN): skipped"; exit 77; }
overlay_mountable || { echo "no overlay can be mounted in $work (it lies on an overlay itself): skipped"; exit 77; }
source "$here/free_user.sh"
source "$here/demo_project.sh"
user="$(free_user_ids 4000601 4000650 1)" || fail "no free user id"
chmod 0755 "$work"
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }
cleanup() {
  local status=$? mounted
  for mounted in "$work"/{lower,upper}/{merged,top}; do umount -l "$mounted" 2>/dev/null || true; done
  finish_root_run_test "$status"
}
trap cleanup EXIT

# A fresh overlay in $work/LAYER, its checkout (a copy of the scripts, and the demo's project, the
# user's) in the layer asked for; sets checkout, its path in the merged view. The lower layer is
# older than the container: a folder copied up from it shows another birth time (in seconds).
overlay() {  # lower|upper
  local layers="$work/$1"
  mkdir -p "$layers/lower/home" "$layers/top" "$layers/merged"
  if [ "$1" = upper ]; then mount -t tmpfs -o mode=0755 tmpfs "$layers/top"; fi
  mkdir -p "$layers/top/upper" "$layers/top/work"
  checkout="$layers/lower/home/check out's"
  [ "$1" = lower ] || checkout="$layers/merged/home/check out's"
  [ "$1" = upper ] || make_checkout "$checkout"
  mount -t overlay overlay -o "lowerdir=$layers/lower,upperdir=$layers/top/upper,workdir=$layers/top/work" "$layers/merged"
  checkout="$layers/merged/home/check out's"
  [ "$1" = lower ] || make_checkout "$checkout"
  [ "$1" = upper ] || until [ "$(date +%s)" -gt "$(stat -c %W "$checkout")" ]; do sleep 0.1; done
}
make_checkout() {  # folder
  copy_checkout "$1"
  demo_project "$1"
  chown -R "$user:$user" "$1"
}
unmount_overlay() {  # lower|upper
  ! mountpoint -q "$work/$1/merged" || umount "$work/$1/merged"
  if [ "$1" = upper ]; then umount "$work/$1/top"; fi
  rm -rf "$work/$1"
}

bed() {  # mode, command...: the checkout's scripts/testbed, as root
  local drop=()
  [ "$1" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  "${drop[@]}" "$checkout/scripts/testbed" "${@:2}"
}
pid_of() { sed -nE '1s/.*pcscd: pid ([0-9]+), socket .*/\1/p'; }  # from status
# True while the process runs pcscd (a zombie has ended).
runs_pcscd() { [ "/proc/$1/exe" -ef /usr/sbin/pcscd ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# layer | mode
cases=("lower|namespaces" "lower|no-namespace" "upper|namespaces" "upper|no-namespace")
for case in "${cases[@]}"; do
  IFS='|' read -r layer mode <<<"$case"
  overlay "$layer"
  bed "$mode" start >"$work/start.log" 2>&1 || { cat "$work/start.log" >&2; fail "start ($case)"; }
  socket="$(bed "$mode" socket)"
  pid="$(bed "$mode" status | pid_of)"
  [ -n "$pid" ] || fail "status after the start ($case) names no pcscd"
  as_user touch "$checkout/tests/testbed/written"
  echo 2 >/proc/sys/vm/drop_caches
  [ "$(bed "$mode" socket)" = "$socket" ] ||
    fail "socket ($case) was $socket before a write below the checkout, $(bed "$mode" socket) after it"
  status="$(bed "$mode" status 2>&1)" || { echo "$status" >&2; fail "status ($case) after a write below the checkout"; }
  grep -q 'VelqorDSC Reader 00 00' <<<"$status" && [ "$(pid_of <<<"$status")" = "$pid" ] ||
    { echo "$status" >&2; fail "status ($case) after a write below the checkout lists not the readers of pcscd $pid"; }
  bed "$mode" stop || fail "stop ($case)"
  ! runs_pcscd "$pid" || fail "stop ($case) after a write below the checkout left pcscd $pid running"
  unmount_overlay "$layer"
  echo "a checkout in the $layer layer ($mode): socket, status and stop after a write below it found the test bed start began"
done

overlay lower
stand_in_demo no-namespace "$work/demo.log" "$checkout" || { cat "$work/demo.log" >&2; fail "the demo from a checkout in the lower layer"; }
# Nothing of the demo holds the checkout 5 s after it ended (its watcher may still be closing it).
ended=$SECONDS
until umount "$work/lower/merged" 2>/dev/null; do
  [ "$((SECONDS - ended))" -le 5 ] || fail "something of the demo still holds its checkout's overlay 5 s after it ended"
  sleep 0.05
done
unmount_overlay lower
echo "a demo from a checkout in the lower layer (no-namespace) ran to its end on its test bed"
