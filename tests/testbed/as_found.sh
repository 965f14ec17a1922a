# Sourced by the test bed's script tests that stop and start the test bed ($testbed is
# scripts/testbed): they leave it as they found it, running with the mark of the run that started
# it (scripts/test stops that one when it ends), or stopped.
found_running=""
found_owner=""
remember_testbed() {
  found_owner="$("$testbed" owner)" && found_running=1
  return 0
}
# The test bed as found, stopped: a run that still runs (scripts/test, which runs the test) lets it be
# stopped only under its mark.
stop_found_testbed() {
  if [ -n "$found_owner" ]; then "$testbed" stop --owner "$found_owner"; else "$testbed" stop; fi
}
restore_testbed() {
  if [ -z "$found_running" ]; then
    "$testbed" stop
  elif [ -n "$found_owner" ]; then
    # A test bed the test left running carries no mark: it is started afresh with the one it had.
    stop_found_testbed
    "$testbed" stop
    "$testbed" start --owner "$found_owner"
  else
    "$testbed" start
  fi
}
