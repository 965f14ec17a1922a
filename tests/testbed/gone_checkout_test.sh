#!/usr/bin/env bash
# A run stops its own test bed whatever becomes of its checkout: removed (rm -rf), or moved to
# another file system (a copy and a removal), during the package install, the test bed's start, the
# build or a tour. The run ends with one line saying that its checkout is gone, prints no raw shell
# or tool line of a missing file, and nothing of it runs 5 s after it has ended (its pcscd, on the
# machine's socket, included), so that a second checkout's test bed then starts there. Root runs
# under sudo (SUDO_UID of the checkout's owner, a user id of no account) of scripts/demo without
# CAP_SYS_ADMIN (some in namespaces of their own too), from a checkout holding a small project of
# the demo's targets (demo_project.sh); the checkout is taken away from its stand-in package
# install, from the C compiler's compile of the test bed's card-socket shim or of the project's
# source, or from the first tour; and once removed during the tour from an overlay's lower layer (a
# container's image), where the kernel gives a removed folder no link count of 0.
# The other file system is a tmpfs of the test's own where it can mount one, else /dev/shm where
# that is another file system than the test's folder (the moves are skipped where neither is, the
# overlay where no mount can be had, or where the test's folder lies on an overlay itself). Then a
# test bed left behind on the machine's socket (its checkout removed, another user's folder put at
# its place carrying its name): the next checkout's start stops it, saying in one line that its
# checkout was removed, and serves.
#   gone_checkout_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
source "$here/tagged.sh"
source "$here/free_user.sh"
source "$here/demo_project.sh"
mapfile -t users < <(free_user_ids 4000651 4000700 2) && [ "${#users[@]}" -eq 2 ] || fail "no free user ids"
user="${users[0]}" other="${users[1]}"
chmod 0755 "$work"

elsewhere=""
if [ -n "$isolated" ]; then
  elsewhere="$work/elsewhere"
  mkdir "$elsewhere"
  mount -t tmpfs -o mode=0755 tmpfs "$elsewhere"
elif [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$work")" ]; then
  elsewhere="$(mktemp -d -p /dev/shm)"
fi
cleanup() {
  local status=$?
  tagged | xargs -r kill -KILL 2>/dev/null || true
  umount -l "$work/overlay/merged" 2>/dev/null || true
  if [ -n "$isolated" ]; then umount -l "$elsewhere" 2>/dev/null || true; elif [ -n "$elsewhere" ]; then rm -rf "$elsewhere"; fi
  finish_root_run_test "$status"
}
trap cleanup EXIT
[ -z "$elsewhere" ] || chown "$user:$user" "$elsewhere"

# The checkout is taken away, once, as $work/how says: by root (its owner's sudo), as the build's
# files are root's while the run builds; what the build's other jobs write into it meanwhile is
# removed too.
mkdir -p "$work/bin"
cat >"$work/bin/take-away" <<EOF
#!/bin/bash
mkdir "$work/taken" 2>/dev/null || exit 0
checkout="\$(cat "$work/where")"
[ "\$(cat "$work/how")" = remove ] || mv "\$checkout" "$elsewhere/" 2>/dev/null
for ((tries = 0; tries < 100; tries++)); do rm -rf "\$checkout" 2>/dev/null && exit 0; sleep 0.01; done
EOF
# The C compiler, the test bed's and CMake's: at its compile of the card-socket shim or of the
# project's source, when asked to.
cat >"$work/bin/cc" <<EOF
#!/bin/sh
case "\$(cat "$work/when"):\$*" in bed:*card_sockets.c*|build:*main.c*) "$work/bin/take-away" ;; esac
exec /usr/bin/cc "\$@"
EOF
# The first tour, when asked to.
cat >"$work/at-tour" <<EOF
#!/bin/sh
[ "\$(cat "$work/when"):\$1" != tour:velqor-token-tour ] || "$work/bin/take-away"
EOF
chmod +x "$work/bin/take-away" "$work/bin/cc" "$work/at-tour"

# how | when | where (a folder, or an overlay's lower layer) | mode
cases=(
  "remove|install|folder|namespaces" "move|install|folder|no-namespace"
  "remove|bed|folder|no-namespace" "move|bed|folder|namespaces" "remove|bed|folder|namespaces"
  "remove|build|folder|no-namespace" "remove|tour|folder|no-namespace" "move|build|folder|no-namespace"
  "move|tour|folder|no-namespace" "remove|tour|overlay|no-namespace"
)
for case in "${cases[@]}"; do
  IFS='|' read -r how when where mode <<<"$case"
  if [ "$mode" = namespaces ] && [ -z "$isolated" ]; then
    echo "a run in namespaces of its own ($how, $when): skipped: this machine does not grant them (no CAP_SYS_ADMIN)"
    continue
  fi
  if [ "$how" = move ] && [ -z "$elsewhere" ]; then
    echo "a move to another file system ($when): skipped: no other file system (no tmpfs can be mounted, and /dev/shm is none)"
    continue
  fi
  if [ "$where" = overlay ] && [ -z "$isolated" ]; then
    echo "a checkout in an overlay: skipped: the overlay is mounted in a mount namespace of the test's own, which this machine does not grant (no CAP_SYS_ADMIN)"
    continue
  fi
  if [ "$where" = overlay ] && ! overlay_mountable; then
    echo "a checkout in an overlay: skipped: no overlay can be mounted in $work (it lies on an overlay itself)"
    continue
  fi
  umount "$work/overlay/merged" 2>/dev/null || true
  rm -rf "$work/home" "$work/overlay" "$work/taken" "${elsewhere:-$work/none}/check out's"
  home="$work/home"
  [ "$where" = folder ] || home="$work/overlay/lower/home"
  checkout="$home/check out's"
  mkdir -p "$home"
  copy_checkout "$checkout"
  demo_project "$checkout"
  # The package install, which takes the checkout away when asked to.
  printf '#!/bin/sh\n[ "$(cat "%s/when")" != install ] || "%s/bin/take-away"\n' "$work" "$work" >"$checkout/scripts/install-deps"
  chown -R "$user:$user" "$home"
  if [ "$where" = overlay ]; then
    mkdir -p "$work/overlay/upper" "$work/overlay/work" "$work/overlay/merged"
    mount -t overlay overlay -o "lowerdir=$work/overlay/lower,upperdir=$work/overlay/upper,workdir=$work/overlay/work" \
      "$work/overlay/merged"
    checkout="$work/overlay/merged/home/check out's"
  fi
  echo "$checkout" >"$work/where"
  echo "$how" >"$work/how"
  echo "$when" >"$work/when"
  status=0
  stand_in_demo "$mode" "$work/run.log" "$checkout" || status=$?
  ended=$SECONDS
  [ -d "$work/taken" ] && [ ! -e "$checkout" ] || { cat "$work/run.log" >&2; fail "the checkout was not taken away ($case)"; }
  [ "$status" -ne 0 ] || { cat "$work/run.log" >&2; fail "the run ($case) ran to its end without its checkout"; }
  until [ -z "$(tagged)" ] || [ "$((SECONDS - ended))" -gt 5 ]; do sleep 0.05; done
  left="$(tagged | paste -sd,)"
  [ -z "$left" ] || { ps -o pid,args -p "$left" >&2 || true; cat "$work/run.log" >&2; fail "the run ($case) left running 5 s after it ended: $left"; }
  raw="$(grep -E 'getcwd|shell-init|cannot access parent|: line [0-9]+: |^sh: [0-9]+: |scripts/[-a-z/]+: (not found|No such file)|cannot stat|velqor\.conf' \
           "$work/run.log" || true)"
  [ -z "$raw" ] || { cat "$work/run.log" >&2; fail "the run ($case) printed raw shell lines: $raw"; }
  [ "$(tail -n 1 "$work/run.log")" = "demo: its checkout was removed, or moved to another file system, while it ran: stopped" ] ||
    { cat "$work/run.log" >&2; fail "the run ($case) did not end saying that its checkout was gone"; }
  # A second checkout's test bed, on the machine's socket.
  rm -rf "$work/second"
  copy_checkout "$work/second"
  capsh --drop=cap_sys_admin -- "$work/second/scripts/testbed" start >"$work/second.log" 2>&1 ||
    { cat "$work/second.log" >&2; fail "a second checkout's test bed did not start after the run ($case)"; }
  capsh --drop=cap_sys_admin -- "$work/second/scripts/testbed" stop
  taken="removed"
  [ "$how" = remove ] || taken="moved to another file system"
  echo "a checkout ($where) $taken during the $when ($mode): the run said so, left nothing running, and a second checkout's test bed started"
done

# A test bed left behind on the machine's socket: started by hand (as a run KILLed without its
# watcher leaves one) for a checkout in a folder every user may write to, since removed, and another
# user's folder put at its place carrying its name. The next checkout's start stops it, saying so
# in one line, never naming the gone checkout as one to stop it with, and serves.
mkdir -m 1777 "$work/shared"
left="$work/shared/left behind"
rm -rf "$work/second"
copy_checkout "$work/second"
copy_checkout "$left"
capsh --drop=cap_sys_admin -- "$left/scripts/testbed" start >/dev/null 2>&1 || fail "the start of the test bed to be left behind"
name="$("$left/scripts/testbed" socket)"
name="${name%/run/pcscd.comm}"
name="${name##*/}"
pid="$("$left/scripts/testbed" status | sed -nE '1s/.*pcscd: pid ([0-9]+), socket .*/\1/p')"
rm -rf "$left"
setpriv --reuid="$other" --regid="$other" --clear-groups bash -c 'mkdir "$0" && cd "$0" && : >.testbed-id &&
  printf "%s %s:%s:%s\n" "$1" "$(stat -f -c %i .testbed-id)" "$(stat -c %i:%W .testbed-id)" "$(stat -c %i .)" >.testbed-id' \
  "$left" "$name"
said="$(capsh --drop=cap_sys_admin -- "$work/second/scripts/testbed" start 2>&1)" ||
  { echo "$said" >&2; fail "the next checkout's start beside a test bed left behind"; }
grep -qx "the test bed of a checkout removed from $left, or moved to another file system (pcscd $pid), which no running run uses, held the machine's socket /run/pcscd/pcscd.comm: stopped" <<<"$said" &&
  ! grep -q "stop it with" <<<"$said" || { echo "$said" >&2; fail "the next checkout's start did not say in one line that it stopped the test bed left behind"; }
! [ "/proc/$pid/exe" -ef /usr/sbin/pcscd ] || fail "the next checkout's start left pcscd $pid of the test bed left behind running"
"$work/second/scripts/testbed" stop
echo "a test bed left behind on the machine's socket: the next checkout's start stopped it, saying so, and served"
