# Sourced first by a test bed script test that acts as a caller who is not root, with the source
# folder and the test's arguments: skips where the test is not root, runs the test in namespaces of
# its own where it can (in_own_namespaces.sh), leaves this checkout's test bed as found (as_found.sh),
# makes the test's folder $work and the other user's copy of the scripts (as_another_user.sh; the
# copy's testbed is $copied). The test defines `cleanup` (run at exit, ending with
# finish_another_user_test) and calls begin_another_user_test before its first start or stop.
#   source another_user_test.sh SOURCE_FOLDER "$0" "$@"
[ "$(id -u)" -eq 0 ] || { echo "acting as another user needs root: skipped"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
source "$here/in_own_namespaces.sh" "$@"
source "$here/as_found.sh"
work="$(mktemp -d)"
source "$here/as_another_user.sh" "$1"
copied="$copy/scripts/testbed"

begin_another_user_test() {
  [ -n "$isolated" ] || remember_testbed
  trap cleanup EXIT
  start_sudo_standin
}

finish_another_user_test() {  # STATUS: the test's own status so far
  local status=$1
  "$copied" stop >/dev/null 2>&1 || status=1
  [ -n "$isolated" ] || restore_testbed >/dev/null || status=1
  stop_sudo_standin
  rm -rf "$work"
  exit "$status"
}
