# Sourced by the script tests that run scripts/demo of a checkout that holds a small project of the
# demo's targets (after root_run_test.sh): its configure runs the C compiler and asks
# scripts/testbed for the tests' socket (cmake/Helpers.cmake), and globs its sources, and its build
# copies a file into the build folder, as the checkout's own does. What the demo runs are
# stand-ins: the self-check checks that the tests' socket serves a test bed, the emulator is a card
# in the vpcd slot it is given beside the socket the demo gives it (pcscd must report it there),
# the tours pass; a tour runs $work/at-tour first, with its name, where the test put one there.
#   demo_project CHECKOUT    adds the project to a checkout (a copy of the scripts, copy_checkout)
#   stand_in_demo MODE LOG CHECKOUT   runs the checkout's scripts/demo as root under sudo for the
#       user $user (its SUDO_UID), in namespaces of its own or without CAP_SYS_ADMIN (MODE
#       namespaces|no-namespace), with $work/bin first in its PATH and $work/bin/cc as CMake's C
#       compiler where the test put one there; its exit status

demo_project() {  # checkout
  mkdir -p "$1/images" "$1/demo" "$1/cmake" "$1/stand-ins"
  cp "$source_folder/cmake/Helpers.cmake" "$1/cmake/"
  cp "$here/moved_checkout_card.py" "$1/stand-ins/card"
  echo picture >"$1/images/one.png"
  echo 'int main(void) { return 0; }' >"$1/demo/main.c"
  printf '#!/bin/sh\n[ ! -x "$STUB/at-tour" ] || "$STUB/at-tour" "${0##*/}"\nexit 0\n' >"$1/stand-ins/passes"
  cat >"$1/stand-ins/self-check" <<'EOF'
#!/bin/sh
socket="$(cat "$(dirname "$0")/../tests-socket")"
PCSCLITE_CSOCK_NAME="$socket" opensc-tool --list-readers | grep -q 'VelqorDSC Reader' ||
  { echo "the tests' socket $socket serves no test bed" >&2; exit 1; }
EOF
  chmod +x "$1/stand-ins/"*
  cat >"$1/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(moved C)
include(cmake/Helpers.cmake)
file(WRITE ${CMAKE_BINARY_DIR}/tests-socket "${VELQOR_TESTBED_PCSCD_SOCKET}")
file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/demo/*.c)
add_executable(velqor-demo-program ${sources})
add_custom_target(velqor_manager_images
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/images ${CMAKE_BINARY_DIR}/manager/images)
set(copy ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/stand-ins)
add_custom_target(stand-ins
  COMMAND ${copy}/self-check ${CMAKE_BINARY_DIR}/demo/velqor-demo
  COMMAND ${copy}/card ${CMAKE_BINARY_DIR}/tests/emulator/velqor-emulator
  COMMAND ${copy}/passes ${CMAKE_BINARY_DIR}/demo/velqor-token-tour
  COMMAND ${copy}/passes ${CMAKE_BINARY_DIR}/demo/velqor-card-tour
  COMMAND ${copy}/passes ${CMAKE_BINARY_DIR}/demo/velqor-blank-chip-tour)
foreach(target velqor-demo velqor-token-tour velqor-card-tour velqor-blank-chip-tour velqor-emulator velqor_hidbus
               VelqorPKCS11Driver)
  add_custom_target(${target} COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/built)
  add_dependencies(${target} velqor-demo-program velqor_manager_images stand-ins)
endforeach()
EOF
  # The tools the tours run beside the build's programs.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/openssl"
  cp "$work/bin/openssl" "$work/bin/pkcs11-tool"
  chmod +x "$work/bin/openssl" "$work/bin/pkcs11-tool"
}

stand_in_demo() {  # mode, log, checkout
  local drop=() compiler=()
  [ "$1" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  [ ! -x "$work/bin/cc" ] || compiler=(CC="$work/bin/cc")
  env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC SUDO_UID="$user" SUDO_GID="$user" \
    STUB="$work" "${compiler[@]}" PATH="$work/bin:$PATH" ${tag:+"$tag"} timeout 300 "${drop[@]}" "$3/scripts/demo" \
    >"$2" 2>&1 </dev/null
}
