# Sourced by scripts/lib/run-lifetime.sh and scripts/lib/run-end: a run's test bed is found by the
# mark its start gave it (scripts/testbed start --owner MARK, written before its daemon starts)
# among the test beds' state folders, which every user may read: whatever name the checkout carried
# at the start, and whatever became of the checkout or its name since.

# The state folder of the test bed marked as MARK's, holding the copy of scripts/testbed its start
# left there (which stops it wherever its checkout is); fails where there is none.
marked_bed() {  # mark
  local folder
  for folder in /run/velqor-testbed/*/; do
    [ "$(cat "${folder}owner" 2>/dev/null)" = "$1" ] && [ -f "${folder}scripts/testbed" ] || continue
    echo "${folder%/}"
    return 0
  done
  return 1
}
