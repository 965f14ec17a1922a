# Sourced by the script tests of stand-in runs: every process a run of the test starts carries the
# test's tag (tag, "VELQOR_RUN_TAG=<value>", given to the run as an environment value).
#   tagged    prints the pids of the processes that carry it, one a line
tag="VELQOR_RUN_TAG=${0##*/}-$$-$RANDOM"
tagged() {
  local file
  for file in /proc/[0-9]*/environ; do
    grep -qzx -- "$tag" "$file" 2>/dev/null || continue
    file="${file#/proc/}"
    echo "${file%/environ}"
  done
}

# The EXIT trap of a root-run test whose runs carry the tag: ends whatever of them is left, then
# the test (root_run_test.sh), with the test's own status.
#   trap finish_tagged_root_run_test EXIT
finish_tagged_root_run_test() {
  local status=$? pid
  for pid in $(tagged); do kill -KILL "$pid" 2>/dev/null || true; done
  finish_root_run_test "$status"
}
