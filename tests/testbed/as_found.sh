# Sourced by the test bed's script tests that stop and start the test bed ($testbed is
# scripts/testbed): they leave it as they found it, running with the mark of the run that started
# it (scripts/test stops that one when it ends), or stopped.
found_running=""
found_owner=""
remember_testbed() {
  found_owner="$("$testbed" owner)" && found_running=1
  return 0
}
restore_testbed() {
  if [ -z "$found_running" ]; then
    "$testbed" stop
  elif [ -n "$found_owner" ]; then
    # A test bed the test left running carries no mark: it is started afresh with the one it had.
    "$testbed" stop
    "$testbed" start --owner "$found_owner"
  else
    "$testbed" start
  fi
}
