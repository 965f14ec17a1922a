#!/usr/bin/env bash
# A root run under sudo writes into its caller's checkout only what it means to: a link the caller
# placed at the test log's place (build/asan/ctest.log) is replaced, never written through, and
# what the run made in build/ belongs to the caller afterwards. A stand-in run of scripts/test on a
# copy of the scripts owned by a user id of no account (its build and ctest stand-ins that pass),
# run as sudo runs it for that user (SUDO_UID).
#   root_run_files_test.sh SOURCE_FOLDER
set -euo pipefail
source_folder="$1"
[ "$(id -u)" -eq 0 ] || { echo "a root run needs root: skipped"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

source "$here/in_own_namespaces.sh" "$source_folder" "$0" "$@"
if [ -z "$isolated" ]; then
  # The run shares the machine's network with this checkout's test bed.
  testbed="$source_folder/scripts/testbed"
  source "$here/as_found.sh"
  remember_testbed
  "$testbed" stop >/dev/null
fi

work="$(mktemp -d -p /var/tmp)"
cleanup() {
  local status=$?
  [ -n "$isolated" ] || restore_testbed >/dev/null || status=1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

user=""
for candidate in $(seq 4000101 4000200); do
  if ! getent passwd "$candidate" >/dev/null && ! pgrep -U "$candidate" >/dev/null; then user="$candidate"; break; fi
done
[ -n "$user" ] || fail "no free user id"

copy="$work/checkout"
mkdir -p "$copy/tests/testbed" "$copy/build/asan" "$work/bin" "$work/secret"
cp -r "$source_folder/scripts" "$copy/"
cp -r "$source_folder/tests/testbed/readers" "$copy/tests/testbed/"
printf 'root-only content\n' >"$work/secret/root-only"
chmod 0600 "$work/secret/root-only"
ln -s "$work/secret/root-only" "$copy/build/asan/ctest.log"
chown -R -h "$user:$user" "$copy"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\necho "100%% tests passed, 0 tests failed out of 1"\n' >"$work/bin/ctest"
chmod +x "$work/bin/cmake" "$work/bin/ctest"

env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST SUDO_UID="$user" SUDO_GID="$user" \
  PATH="$work/bin:$PATH" "$copy/scripts/test" >"$work/run.log" 2>&1 || true
grep -q '^tests: 1 passed, 0 failed' "$work/run.log" || { cat "$work/run.log" >&2; fail "the stand-in run did not reach its summary"; }

printf 'root-only content\n' | cmp -s - "$work/secret/root-only" ||
  fail "the run wrote its test log through the link: $(head -c 200 "$work/secret/root-only")"
[ -f "$copy/build/asan/ctest.log" ] && [ ! -L "$copy/build/asan/ctest.log" ] || fail "the test log is not a file of its own"
grep -q 'tests passed' "$copy/build/asan/ctest.log" || fail "the test log lacks the tests' output"
echo "the test log replaced the link at its place"

foreign="$(find "$copy/build" ! -user "$user" | head -n 3)"
[ -z "$foreign" ] || fail "the run left files its caller does not own: $foreign"
echo "everything the run made in build/ belongs to its caller"
