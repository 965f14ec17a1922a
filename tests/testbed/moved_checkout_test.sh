#!/usr/bin/env bash
# A checkout moved by its owner while a root run under sudo runs, before its configure has written
# anything, with something else put at its old path (a link to a folder of the owner's, or a folder):
# the run builds in the checkout where it now lies, hands build/ back there, and puts nothing of
# root's at the old path. Stand-in runs of scripts/demo (a copy of the scripts owned by a user id of
# no account, SUDO_UID of that user), in namespaces of their own and without CAP_SYS_ADMIN; the
# owner moves the checkout while the run installs its packages (a stand-in install-deps), and the
# build is a stand-in cmake that makes a file in its build folder and fails.
#   moved_checkout_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"

source "$here/free_user.sh"
user="$(free_user_ids 4000551 4000600 1)" || fail "no free user id"
chmod 0755 "$work"
stand_in_failing_cmake
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }

# what is put at the old path | mode
cases=("link|namespaces" "link|no-namespace" "folder|namespaces" "folder|no-namespace")
for case in "${cases[@]}"; do
  placed="${case%|*}" mode="${case#*|}" drop=()
  [ "$mode" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  home="$work/home"
  rm -rf "$home" "$work/building"
  mkdir -p "$home/other"
  copy_checkout "$home/checkout"
  # The package install is where the owner moves the checkout.
  cat >"$home/checkout/scripts/install-deps" <<EOF2
#!/bin/sh
setpriv --reuid=$user --regid=$user --clear-groups mv "$home/checkout" "$home/moved"
if [ $placed = link ]; then setpriv --reuid=$user --regid=$user --clear-groups ln -s other "$home/checkout"
else setpriv --reuid=$user --regid=$user --clear-groups mkdir "$home/checkout"; fi
EOF2
  chown -R "$user:$user" "$home"
  env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC SUDO_UID="$user" SUDO_GID="$user" \
    STUB="$work" PATH="$work/bin:$PATH" timeout 300 "${drop[@]}" "$home/checkout/scripts/demo" \
    >"$work/run.log" 2>&1 </dev/null || true
  [ -L "$home/checkout" ] || [ -d "$home/checkout" ] || fail "the owner did not move the checkout ($placed, $mode)"
  [ -e "$work/building" ] || { cat "$work/run.log" >&2; fail "the run ($placed, $mode) did not reach its build"; }
  root_owned="$(find "$home/other" "$home/checkout" ! -user "$user" | head -n 3)"
  [ -z "$root_owned" ] || fail "the run ($placed, $mode) put root's files at the checkout's old path: $root_owned"
  [ -z "$(ls -A "$home/other")" ] && { [ -L "$home/checkout" ] || [ -z "$(ls -A "$home/checkout")" ]; } ||
    fail "the run ($placed, $mode) wrote at the checkout's old path: $(ls -AR "$home/other" "$home/checkout/")"
  [ -e "$home/moved/build/release/made.o" ] || fail "the run ($placed, $mode) did not build in the moved checkout"
  foreign="$(find "$home/moved/build" ! -user "$user" | head -n 3)"
  [ -z "$foreign" ] || fail "the run ($placed, $mode) did not hand build/ back where the checkout lies: $foreign"
  echo "a checkout moved before configure, $placed at its old path ($mode): built and handed back where it lies, nothing at the old path"
done
