#!/usr/bin/env bash
# The README's install by a user who is not root into a prefix of the user's (`cmake --install BUILD
# --prefix DIR`, no sudo) works, and writes what is the machine's nowhere: the libraries, the p11-kit
# module file naming the installed module, and the tmpfiles.d entry land under the prefix. A small
# project stands in for the deliverables (two shared libraries of their names) with the real
# cmake/Install.cmake, configured, built and installed by a user id of no account.
#   user_install_test.sh SOURCE_FOLDER
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "acting as another user needs root: skipped"; exit 77; }
source_folder="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fail() { echo "FAILED: $*" >&2; exit 1; }
source "$here/free_user.sh"
user="$(free_user_ids 4000651 4000700 1)" || fail "no free user id"
work="$(mktemp -d -p /var/tmp)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

project="$work/project"
mkdir -p "$project/cmake" "$project/platform/lock"
cp "$source_folder/cmake/Install.cmake" "$project/cmake/"
cp "$source_folder/platform/lock/tmpfiles.conf" "$project/platform/lock/"
echo 'void velqor_stand_in(void) {}' >"$project/library.c"
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(install C)
find_package(PkgConfig REQUIRED)
add_library(VelqorDSCLibrary SHARED library.c)
add_library(VelqorPKCS11Driver SHARED library.c)
include(cmake/Install.cmake)
EOF
chown -R "$user:$user" "$project"
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups env HOME="$work" "$@"; }

prefix="$project/prefix"
as_user cmake -S "$project" -B "$project/build" >"$work/log" 2>&1 && as_user cmake --build "$project/build" >>"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "the small project did not build"; }
as_user cmake --install "$project/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the user's install into a prefix of its own failed"; }
module="$(find "$prefix" -name libVelqorPKCS11Driver.so)"
[ -n "$module" ] && [ -e "$prefix/lib/tmpfiles.d/velqor.conf" ] ||
  { cat "$work/install.log" >&2; fail "the install put the libraries or the tmpfiles.d entry elsewhere"; }
grep -qx "module: $module" "$prefix/share/p11-kit/modules/velqor-pkcs11.module" ||
  { cat "$work/install.log" >&2; fail "no module file under the prefix naming the installed module"; }
echo "a user's install into a prefix of its own: done without root, everything under the prefix"
