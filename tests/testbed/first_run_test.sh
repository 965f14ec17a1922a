#!/usr/bin/env bash
# The README's commands on a machine without python3 (a bare Debian root: bash, coreutils,
# util-linux, apt): what a run does before scripts/install-deps has installed python3, and what
# puts right what it leaves, needs none of it. Stand-in root runs under sudo (SUDO_UID of a user id
# of no account, who owns a copy of the scripts) of scripts/demo, scripts/test, scripts/demo-manager
# and scripts/fuzz, with python3 out of reach (its program hidden in a mount namespace of the
# test's) until their stand-in install-deps "installs" it, in namespaces of their own and without
# CAP_SYS_ADMIN: each reaches its build (a stand-in cmake that makes a file in its build folder and
# fails), prints no raw shell, exec or Python error, and leaves build/ wholly its caller's.
#   first_run_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
[ -n "$isolated" ] || { echo "python3 is hidden in a mount namespace of the test's own, which this machine does not grant: skipped"; exit 77; }
source "$here/tagged.sh"

# Every python3 the PATH finds, as the programs they are.
mapfile -t pythons < <(type -ap python3 | xargs -r readlink -f | sort -u)
cleanup() {
  local status=$?
  show_python
  tagged | xargs -r kill -KILL 2>/dev/null || true
  finish_root_run_test "$status"
}
trap cleanup EXIT

source "$here/free_user.sh"
user="$(free_user_ids 4000501 4000550 1)" || fail "no free user id"
chmod 0755 "$work"
copy="$work/checkout"
copy_checkout "$copy"
mkdir -p "$copy/fuzz/steady"
touch "$copy/fuzz/steady/CMakeLists.txt"
# The package install brings python3: the test's mounts that hide it go (a run without CAP_SYS_ADMIN
# cannot unmount them, and goes on without python3).
printf '#!/bin/sh\nfor p in %s; do umount "$p" 2>/dev/null; done; exit 0\n' "${pythons[*]@Q}" >"$copy/scripts/install-deps"
chown -R "$user:$user" "$copy"
stand_in_failing_cmake

# No python3 can start: its program is a device no one may execute.
hide_python() {
  local program
  for program in "${pythons[@]}"; do mountpoint -q "$program" || mount --bind /dev/null "$program"; done
}
show_python() {
  local program
  for program in "${pythons[@]}"; do ! mountpoint -q "$program" || umount "$program"; done
}
hide_python
! python3 -c 'pass' 2>/dev/null || fail "python3 still runs"

# script | mode
cases=(
  "demo|namespaces" "demo|no-namespace"
  "test|namespaces" "test|no-namespace"
  "demo-manager|namespaces" "demo-manager|no-namespace"
  "fuzz|namespaces" "fuzz|no-namespace"
)
for case in "${cases[@]}"; do
  script="${case%|*}" mode="${case#*|}" drop=()
  [ "$mode" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  hide_python
  rm -rf "$copy/build" "$work/building"
  status=0
  env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC -u DISPLAY "$tag" \
    SUDO_UID="$user" SUDO_GID="$user" STUB="$work" PATH="$work/bin:$PATH" timeout 300 "${drop[@]}" \
    "$copy/scripts/$script" >"$work/run.log" 2>&1 </dev/null || status=$?
  [ -e "$work/building" ] || { cat "$work/run.log" >&2; fail "$script ($mode) did not reach its build (status $status)"; }
  [ "$status" -ne 0 ] || fail "$script ($mode) passed with a failing build"
  raw="$(grep -E 'python3|No such file|Bad file descriptor|line [0-9]+:|Traceback|failed to execute' "$work/run.log" || true)"
  [ -z "$raw" ] || fail "$script ($mode) printed a raw error: $raw"
  foreign="$(find "$copy/build" ! -user "$user" | head -n 3)"
  [ -z "$foreign" ] || fail "$script ($mode) left files its caller does not own: $foreign"
  [ -z "$(tagged)" ] || fail "$script ($mode) left processes running: $(tagged | tr '\n' ' ')"
  echo "$script ($mode) without python3: reached its build, said nothing raw, handed build/ back"
done
