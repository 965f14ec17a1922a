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

chmod 0755 "$work"  # the caller reaches its checkout
mkfifo "$work/release"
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

as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups env -i PATH=/usr/bin:/bin HOME=/ "$@"; }
# A process of another user (here the caller, who owns the checkout) holds a lock on every build
# folder the run builds in: the run's build lock is not theirs to hold, and the run does not wait.
mkdir -p "$copy/build/tsan" "$copy/build/release" "$copy/build/fuzz"
chown -h "$user:$user" "$copy/build/tsan" "$copy/build/release" "$copy/build/fuzz"
as_user python3 -c 'import fcntl, os, sys
held = [os.open(folder, os.O_RDONLY | os.O_DIRECTORY) for folder in sys.argv[1:]]
for folder in held:
    fcntl.flock(folder, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()' "$copy/build/asan" "$copy/build/tsan" "$copy/build/release" "$copy/build/fuzz" \
  <"$work/release" >"$work/holder.out" 2>&1 &
holder=$!
exec {release}>"$work/release"
until grep -q held "$work/holder.out"; do kill -0 "$holder" 2>/dev/null || fail "$(cat "$work/holder.out")"; sleep 0.05; done

# The stand-in run, bounded: a run stalled by the other user's lock would wait for an hour.
env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST SUDO_UID="$user" SUDO_GID="$user" \
  PATH="$work/bin:$PATH" timeout 120 "$copy/scripts/test" >"$work/run.log" 2>&1 {release}>&- || true
exec {release}>&-
grep -q '^tests: 1 passed, 0 failed' "$work/run.log" || { cat "$work/run.log" >&2; fail "the stand-in run did not reach its summary"; }
! grep -q "waiting for the build folder" "$work/run.log" || fail "the run waited for another user's lock: $(grep waiting "$work/run.log")"
echo "another user's locks on the build folders did not hold the run"

printf 'root-only content\n' | cmp -s - "$work/secret/root-only" ||
  fail "the run wrote its test log through the link: $(head -c 200 "$work/secret/root-only")"
[ -f "$copy/build/asan/ctest.log" ] && [ ! -L "$copy/build/asan/ctest.log" ] || fail "the test log is not a file of its own"
grep -q 'tests passed' "$copy/build/asan/ctest.log" || fail "the test log lacks the tests' output"
echo "the test log replaced the link at its place"

foreign="$(find "$copy/build" ! -user "$user" | head -n 3)"
[ -z "$foreign" ] || fail "the run left files its caller does not own: $foreign"
echo "everything the run made in build/ belongs to its caller"

# An interrupted demo hands build/ back as a finished one does: in namespaces of its own, where the
# launcher ends process 1 at once (before any cleanup of the run's), and without them. Its build (a
# stand-in cmake that makes files in the build folder, as a build does, then holds) is interrupted
# by an INT to the run's process group, as Ctrl-C does.
mkdir -p "$work/demo-bin"
cat >"$work/demo-bin/cmake" <<'STUB'
#!/bin/bash
mkdir -p "$COPY/build/release/objects"
touch "$COPY/build/release/objects/made.o" "$STUB/building"
exec sleep 3600
STUB
chmod +x "$work/demo-bin/cmake"
modes=(no-namespace)
if "$source_folder/scripts/in-own-namespaces" --probe >/dev/null 2>&1; then modes=(namespaces no-namespace); fi
for mode in "${modes[@]}"; do
  rm -rf "$work/building" "$copy/build/release"
  drop=()
  [ "$mode" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  python3 -c 'import os, signal, sys
os.setsid()
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST SUDO_UID="$user" SUDO_GID="$user" \
    COPY="$copy" STUB="$work" PATH="$work/demo-bin:$PATH" "${drop[@]}" "$copy/scripts/demo" >"$work/demo.log" 2>&1 </dev/null &
  demo=$!
  until [ -e "$work/building" ]; do
    kill -0 "$demo" 2>/dev/null || { cat "$work/demo.log" >&2; fail "the demo ($mode) ended before its build"; }
    sleep 0.05
  done
  kill -INT -- "-$demo"
  wait "$demo" || true
  foreign="$(find "$copy/build" ! -user "$user" | head -n 3)"
  [ -z "$foreign" ] || fail "the interrupted demo ($mode) left files its caller does not own: $foreign"
  echo "an interrupted demo ($mode) handed build/ back to its caller"
done
