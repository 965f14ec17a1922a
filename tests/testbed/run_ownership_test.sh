#!/usr/bin/env bash
# A demo and a test run stop the test bed they started and no other. Each script runs until its
# first build step, which a stand-in cmake fails at once (the test bed is taken before it), or holds
# until the script is stopped:
# - a test bed started by hand outlives a demo and a test run: the same daemon when it served its
#   readers, and when it was started while the run was starting one (a stand-in mkdir starts it the
#   moment `scripts/testbed start` makes its folders, as a concurrent run may); a test bed still
#   running when it listed no reader (its socket gone) and the run had to start it afresh;
# - a test bed a demo started is stopped when the demo ends, by a TERM too.
# The test bed is left as found.
#   run_ownership_test.sh SOURCE_FOLDER
set -euo pipefail
root="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
testbed="$root/scripts/testbed"
[ "$(id -u)" -eq 0 ] || { echo "the runs start pcscd through sudo, which a test cannot answer: skipped"; exit 77; }
source "$here/as_found.sh"

work="$(mktemp -d)"
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
echo "$$" >>"$STUB_FOLDER/cmake-reached"
[ -e "$STUB_FOLDER/hold" ] && exec sleep 300
exit 1
STUB
cat >"$work/bin/mkdir" <<'STUB'
#!/bin/bash
if [ -e "$STUB_FOLDER/start-by-hand" ] && grep -qzx start "/proc/$PPID/cmdline"; then
  rm -f "$STUB_FOLDER/start-by-hand"
  PATH="$REAL_PATH" "$TESTBED" start >/dev/null
fi
PATH="$REAL_PATH" exec mkdir "$@"
STUB
chmod +x "$work/bin/cmake" "$work/bin/mkdir"
export STUB_FOLDER="$work" REAL_PATH="$PATH" TESTBED="$testbed"
cleanup() {
  local status=$?
  [ ! -e "$work/cmake-reached" ] || xargs kill <"$work/cmake-reached" 2>/dev/null || true
  restore_testbed >/dev/null || status=1
  rm -rf "$work"
  exit "$status"
}
remember_testbed
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
daemon_pid() { "$testbed" status 2>/dev/null | sed -nE 's/.*pid ([0-9]+), socket .*/\1/p'; }
# Runs scripts/demo or scripts/test until the stand-in cmake ends it.
until_the_build() {
  if PATH="$work/bin:$PATH" "$root/scripts/$1" >"$work/$1.log" 2>&1; then fail "scripts/$1 went past the stand-in build"; fi
  grep -q . "$work/cmake-reached" || { cat "$work/$1.log" >&2; fail "scripts/$1 ended before its build"; }
  rm -f "$work/cmake-reached"
}

for script in demo test; do
  "$testbed" stop
  "$testbed" start
  pid="$(daemon_pid)"
  [ -n "$pid" ] || fail "the status names no pcscd after a start by hand"
  until_the_build "$script"
  [ "$(daemon_pid)" = "$pid" ] || fail "scripts/$script stopped the test bed started by hand (pcscd $pid)"
  echo "a test bed started by hand outlived scripts/$script"

  "$testbed" stop
  touch "$work/start-by-hand"
  until_the_build "$script"
  [ ! -e "$work/start-by-hand" ] || fail "scripts/$script did not start the test bed"
  "$testbed" owner >/dev/null || fail "scripts/$script stopped the test bed started by hand while it started one"
  echo "a test bed started by hand while scripts/$script started one outlived it"

  rm -f "$("$testbed" socket)"  # it runs, but no client sees a reader
  until_the_build "$script"
  "$testbed" owner >/dev/null || fail "scripts/$script stopped the test bed started by hand that listed no reader"
  echo "a test bed started by hand that listed no reader outlived scripts/$script"
done

"$testbed" stop
until_the_build demo
"$testbed" owner >/dev/null && fail "scripts/demo left the test bed it started running"
echo "scripts/demo stopped the test bed it started"

touch "$work/hold"
PATH="$work/bin:$PATH" "$root/scripts/demo" >"$work/demo.log" 2>&1 &
demo=$!
until grep -q . "$work/cmake-reached" 2>/dev/null; do
  kill -0 "$demo" 2>/dev/null || { cat "$work/demo.log" >&2; fail "scripts/demo ended before its build"; }
  sleep 0.05
done
"$testbed" owner >/dev/null || fail "scripts/demo started no test bed"
kill -TERM "$demo"
wait "$demo" || true
"$testbed" owner >/dev/null && fail "scripts/demo left the test bed running after a TERM"
echo "scripts/demo stopped the test bed it started on a TERM"
