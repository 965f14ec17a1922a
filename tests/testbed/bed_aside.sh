# Sourced first by a script test whose runs start test beds of their own, with the source folder and
# the test's arguments: it runs in namespaces of its own where it can (in_own_namespaces.sh); else
# this checkout's test bed, which holds the machine's socket their beds need, is stopped meanwhile,
# and the test's cleanup calls restore_testbed (as_found.sh) when isolated is empty.
#   source bed_aside.sh SOURCE_FOLDER "$0" "$@"
source "$(dirname "${BASH_SOURCE[0]}")/in_own_namespaces.sh" "$@"
if [ -z "$isolated" ]; then
  testbed="$1/scripts/testbed"
  source "$(dirname "${BASH_SOURCE[0]}")/as_found.sh"
  remember_testbed
  stop_found_testbed >/dev/null
fi
