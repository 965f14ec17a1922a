# Sourced first by a script test of stand-in root runs (runs of a copy of the scripts as root), with
# the source folder and the test's arguments: skips where the test is not root, sets this checkout's
# test bed aside (bed_aside.sh), and makes the test's folder $work under /var/tmp, which the runs
# reach from namespaces of their own (their /tmp is private). At exit finish_root_run_test puts the
# test bed back where it was set aside and removes $work; a test with more to undo defines `cleanup`
# ending with finish_root_run_test, and traps it at EXIT. Sets source_folder, here and work.
#   source root_run_test.sh SOURCE_FOLDER "$0" "$@"
[ "$(id -u)" -eq 0 ] || { echo "stand-in root runs need root: skipped"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
source_folder="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/bed_aside.sh" "$@"
work="$(mktemp -d -p /var/tmp)"

finish_root_run_test() {  # STATUS: the test's own status so far
  local status=$1
  [ -n "$isolated" ] || restore_testbed >/dev/null || status=1
  rm -rf "$work"
  exit "$status"
}
trap 'finish_root_run_test "$?"' EXIT

# A checkout for the runs at DEST: a copy of the scripts and the reader table.
copy_checkout() {  # DEST
  mkdir -p "$1/tests/testbed"
  cp -r "$source_folder/scripts" "$1/"
  cp -r "$source_folder/tests/testbed/readers" "$1/tests/testbed/"
}

# The runs' build, $work/bin/cmake: makes a file in its build folder (-B), notes that it was reached
# ($STUB/building) and fails.
stand_in_failing_cmake() {
  mkdir -p "$work/bin"
  cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
while [ "$#" -gt 0 ]; do [ "$1" != -B ] || build="$2"; shift; done
mkdir -p "${build:-.}"
touch "${build:-.}/made.o" "$STUB/building"
exit 1
STUB
  chmod +x "$work/bin/cmake"
}

# True where an overlay can be mounted with its layers in $work: not where $work lies on an overlay
# itself (a container's root), whose kernel refuses an upper layer there.
overlay_mountable() {
  local probe="$work/overlay-probe" status=0
  mkdir -p "$probe"/{lower,upper,work,merged}
  mount -t overlay overlay -o "lowerdir=$probe/lower,upperdir=$probe/upper,workdir=$probe/work" "$probe/merged" \
    2>/dev/null && umount "$probe/merged" || status=1
  rm -rf "$probe"
  return "$status"
}
