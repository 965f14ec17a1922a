#!/usr/bin/env bash
# A checkout moved by its owner while a root run under sudo runs, with something else put at its old
# path (a link to a folder of the owner's, or a folder): the run builds in the checkout where it now
# lies, hands build/ back there, and puts nothing at the old path, nor through the link. Runs of
# scripts/demo (a copy of the scripts owned by a user id of no account, SUDO_UID of that user), in
# namespaces of their own and without CAP_SYS_ADMIN, with the real CMake and a small project of the
# demo's targets: its configure runs the C compiler, globs its sources and its build copies a file
# into the build folder, as the checkout's own does. The owner moves the checkout during the package
# install (a stand-in install-deps), or from inside the first configure (the C compiler given to
# CMake moves it at its first call). A second run in the moved checkout builds again, and so does a
# run after the owner configured the build folder by hand.
#   moved_checkout_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"

source "$here/free_user.sh"
user="$(free_user_ids 4000551 4000600 1)" || fail "no free user id"
chmod 0755 "$work"
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }
home="$work/home"

# The owner's move: the checkout to moved/, and a link to other/ or a folder at its old path; once.
mkdir -p "$work/bin"
cat >"$work/bin/move-checkout" <<EOF
#!/bin/sh
mkdir "$work/moved" 2>/dev/null || exit 0
setpriv --reuid=$user --regid=$user --clear-groups mv "$home/checkout" "$home/moved"
if [ "\$(cat "$work/placed")" = link ]; then setpriv --reuid=$user --regid=$user --clear-groups ln -s other "$home/checkout"
else setpriv --reuid=$user --regid=$user --clear-groups mkdir "$home/checkout"; fi
EOF
# The C compiler CMake is given: it moves the checkout at its first call, when asked to.
cat >"$work/bin/moving-cc" <<EOF
#!/bin/sh
[ "\$(cat "$work/when")" != configure ] || "$work/bin/move-checkout"
exec cc "\$@"
EOF
chmod +x "$work/bin/move-checkout" "$work/bin/moving-cc"

# The demo's targets, each leaving a file in the build folder; the pictures copied there as the
# manager's are.
project() {  # checkout
  mkdir -p "$1/images" "$1/demo"
  echo picture >"$1/images/one.png"
  echo 'int main(void) { return 0; }' >"$1/demo/main.c"
  cat >"$1/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(moved C)
file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/demo/*.c)
add_executable(velqor-demo-program ${sources})
add_custom_target(velqor_manager_images
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/images ${CMAKE_BINARY_DIR}/manager/images)
foreach(target velqor-demo velqor-token-tour velqor-card-tour velqor-blank-chip-tour velqor-emulator velqor_hidbus
               VelqorPKCS11Driver)
  add_custom_target(${target} COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/built)
  add_dependencies(${target} velqor-demo-program velqor_manager_images)
endforeach()
EOF
}

demo() {  # mode, log, checkout folder under home
  local drop=()
  [ "$1" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC SUDO_UID="$user" SUDO_GID="$user" \
    CC="$work/bin/moving-cc" timeout 300 "${drop[@]}" "$home/$3/scripts/demo" >"$2" 2>&1 </dev/null || true
}

# when the owner moves it | what is put at the old path | mode
cases=(
  "install|link|namespaces" "install|folder|no-namespace"
  "configure|link|namespaces" "configure|link|no-namespace"
  "configure|folder|namespaces" "configure|folder|no-namespace"
)
for case in "${cases[@]}"; do
  IFS='|' read -r when placed mode <<<"$case"
  rm -rf "$home" "$work/moved"
  mkdir -p "$home/other"
  copy_checkout "$home/checkout"
  project "$home/checkout"
  echo "$placed" >"$work/placed"
  echo "$when" >"$work/when"
  # The package install, where the owner moves the checkout when asked to.
  cat >"$home/checkout/scripts/install-deps" <<EOF
#!/bin/sh
[ "\$(cat "$work/when")" != install ] || "$work/bin/move-checkout"
EOF
  chown -R "$user:$user" "$home"
  demo "$mode" "$work/run.log" checkout
  [ -d "$work/moved" ] && [ -d "$home/moved" ] || { cat "$work/run.log" >&2; fail "the owner did not move the checkout ($case)"; }
  [ -e "$home/moved/build/release/built" ] && [ -e "$home/moved/build/release/manager/images/one.png" ] ||
    { cat "$work/run.log" >&2; fail "the run ($case) did not build in the moved checkout"; }
  root_owned="$(find "$home/other" "$home/checkout" ! -user "$user" | head -n 3)"
  [ -z "$root_owned" ] || fail "the run ($case) put root's files at the checkout's old path: $root_owned"
  [ -z "$(ls -A "$home/other")" ] && { [ -L "$home/checkout" ] || [ -z "$(ls -A "$home/checkout")" ]; } ||
    fail "the run ($case) wrote at the checkout's old path: $(ls -AR "$home/other" "$home/checkout/")"
  foreign="$(find "$home/moved/build" ! -user "$user" | head -n 3)"
  [ -z "$foreign" ] || fail "the run ($case) did not hand build/ back where the checkout lies: $foreign"
  # The next run, in the checkout where it lies now.
  echo none >"$work/when"
  rm -f "$home/moved/build/release/built"
  demo "$mode" "$work/again.log" moved
  [ -e "$home/moved/build/release/built" ] && ! grep -q 'CMake Error' "$work/again.log" ||
    { cat "$work/again.log" >&2; fail "the next run in the moved checkout ($case) did not build"; }
  [ -z "$(ls -A "$home/other")" ] || fail "the next run ($case) wrote through the link at the old path"
  echo "a checkout moved during the $when, $placed at its old path ($mode): built where it lies, nothing at the old path; the next run built there too"
done

# A build folder configured by hand from the checkout's path (or by an older run), then the checkout
# moved again, a link put at that path: the next run configures it afresh, with no CMake error, and
# writes nothing through the link.
rm -rf "$home/moved/build/release"
as_user cmake -S "$home/moved" -B "$home/moved/build/release" >/dev/null 2>&1 || fail "the owner's own configure"
as_user mv "$home/moved" "$home/moved-again"
as_user ln -s other "$home/moved"
demo namespaces "$work/again.log" moved-again
[ -e "$home/moved-again/build/release/built" ] && ! grep -q 'CMake Error' "$work/again.log" ||
  { cat "$work/again.log" >&2; fail "the run after a configure by hand did not build"; }
[ -z "$(ls -A "$home/other")" ] || fail "the run after a configure by hand wrote through the link at the old path"
echo "a build folder configured by hand, its checkout moved since: the next run configured it afresh and built"
