#!/usr/bin/env bash
# A root run under sudo writes into its caller's checkout only what it means to: a link the caller
# placed at the test log's place (build/asan/ctest.log), or a FIFO a process of the caller's reads
# (build/release/ctest.log), is replaced, never written through, and what the run made in build/
# belongs to the caller afterwards. A stand-in run of scripts/test on a
# copy of the scripts owned by a user id of no account (its build and ctest stand-ins that pass),
# run as sudo runs it for that user (SUDO_UID); and run by root directly (no sudo) in a checkout of
# that user's, which leaves nothing of root's there either.
#   root_run_files_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
cleanup() {
  local status=$?
  # What ran as the user ends with the test: that user id had no process before it.
  [ -z "${user:-}" ] || pkill -KILL -U "$user" 2>/dev/null || true
  ! mountpoint -q "$work/checkout/build/release/mounted" 2>/dev/null || umount "$work/checkout/build/release/mounted"
  finish_root_run_test "$status"
}
trap cleanup EXIT

source "$here/free_user.sh"
user="$(free_user_ids 4000101 4000200 1)" || fail "no free user id"

chmod 0755 "$work"  # the caller reaches its checkout
mkfifo "$work/release"
copy="$work/checkout"
copy_checkout "$copy"
mkdir -p "$copy/build/asan" "$work/bin" "$work/secret"
printf 'root-only content\n' >"$work/secret/root-only"
chmod 0600 "$work/secret/root-only"
ln -s "$work/secret/root-only" "$copy/build/asan/ctest.log"
chown -R -h "$user:$user" "$copy"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\necho "100%% tests passed, 0 tests failed out of 1"\n' >"$work/bin/ctest"
chmod +x "$work/bin/cmake" "$work/bin/ctest"

as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups env -i PATH=/usr/bin:/bin HOME=/ "$@"; }
# A process of another user (here the caller, who owns the checkout) holds a lock on every build
# folder the run builds in (the folder itself, not the build lock): the run does not wait for it.
mkdir -p "$copy/build/tsan" "$copy/build/release" "$copy/build/fuzz"
mkfifo "$copy/build/release/ctest.log"
touch "$work/fifo-got"
chown -h "$user:$user" "$copy/build/tsan" "$copy/build/release" "$copy/build/fuzz" "$copy/build/release/ctest.log" \
  "$work/fifo-got"
cp "$here/read_fifo.py" "$work/bin/" && chmod a+r "$work/bin/read_fifo.py"
as_user python3 "$work/bin/read_fifo.py" "$copy/build/release/ctest.log" "$work/fifo-got" >"$work/reader.out" 2>&1 &
reader=$!
until grep -q reading "$work/reader.out"; do kill -0 "$reader" 2>/dev/null || fail "$(cat "$work/reader.out")"; sleep 0.05; done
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
kill "$reader"
[ ! -s "$work/fifo-got" ] || fail "the run wrote its release test log into the caller's FIFO: $(head -c 200 "$work/fifo-got")"
[ -f "$copy/build/release/ctest.log" ] && [ ! -p "$copy/build/release/ctest.log" ] ||
  fail "the release test log is not a file of its own"
echo "the release test log replaced the FIFO at its place, and its reader got nothing"

foreign="$(find "$copy/build" ! -user "$user" | head -n 3)"
[ -z "$foreign" ] || fail "the run left files its caller does not own: $foreign"
echo "everything the run made in build/ belongs to its caller"

direct="$work/direct"
copy_checkout "$direct"
chown -R "$user:$user" "$direct"
env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u SUDO_UID -u SUDO_GID -u SUDO_USER -u SUDO_COMMAND \
  PATH="$work/bin:$PATH" timeout 120 "$direct/scripts/test" >"$work/direct.log" 2>&1 || true
grep -q '^tests: 1 passed, 0 failed' "$work/direct.log" || { cat "$work/direct.log" >&2; fail "root's direct run did not reach its summary"; }
foreign="$(find "$direct" ! -user "$user" | head -n 3)"
[ -z "$foreign" ] || fail "root's direct run in the user's checkout left files of root's there: $foreign"
echo "root's run in the user's checkout, not through sudo, left nothing of root's there"

# scripts/fuzz as a root run under sudo puts its logs and a crasher into the caller's checkout as
# files of the caller's, never through a link (at a log's place, at the crasher's, at the registry
# file's old place) nor into a FIFO a process of the caller's reads (at the other log's place), and
# hands build/ back. Its targets are stand-ins a stand-in cmake makes: scripts that print libFuzzer's
# count of runs, the second also writing a crasher where it is told and failing.
mkdir -p "$work/fuzz-bin" "$work/fuzz-secret" "$copy/fuzz/steady" "$copy/fuzz/crashing/regressions" \
  "$copy/build/fuzz/logs" "$copy/build/fuzz/registry"
touch "$copy/fuzz/steady/CMakeLists.txt" "$copy/fuzz/crashing/CMakeLists.txt"
printf 'root-only content\n' >"$work/fuzz-secret/root-only"
chmod 0600 "$work/fuzz-secret/root-only"
ln -s "$work/fuzz-secret/root-only" "$copy/build/fuzz/logs/steady.log"
ln -s "$work/fuzz-secret/root-only" "$copy/fuzz/crashing/regressions/crash-1"
ln -s "$work/fuzz-secret/root-only" "$copy/build/fuzz/registry/HKLM.reg"
mkfifo "$copy/build/fuzz/logs/crashing.log"
touch "$work/fuzz-fifo-got"
chown -R -h "$user:$user" "$copy/fuzz" "$copy/build/fuzz" "$work/fuzz-fifo-got"
cat >"$work/fuzz-bin/cmake" <<'STUB'
#!/bin/bash
[ "$1" = --build ] || exit 0
for name in steady crashing; do
  mkdir -p "$2/fuzz/$name"
  cat >"$2/fuzz/$name/fuzz_$name" <<'TARGET'
#!/bin/bash
for argument; do
  case "$argument" in -artifact_prefix=*) prefix="${argument#*=}" ;; -runs=1) exit 0 ;; esac
done
echo "stat::number_of_executed_units: 7"
[[ "$0" != *crashing ]] || { printf 'crash input' >"${prefix}crash-1"; exit 1; }
TARGET
  chmod +x "$2/fuzz/$name/fuzz_$name"
done
STUB
chmod +x "$work/fuzz-bin/cmake"
as_user python3 "$work/bin/read_fifo.py" "$copy/build/fuzz/logs/crashing.log" "$work/fuzz-fifo-got" >"$work/fuzz-reader.out" 2>&1 &
fuzz_reader=$!
until grep -q reading "$work/fuzz-reader.out"; do kill -0 "$fuzz_reader" 2>/dev/null || fail "$(cat "$work/fuzz-reader.out")"; sleep 0.05; done
if env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC SUDO_UID="$user" SUDO_GID="$user" \
     PATH="$work/fuzz-bin:$PATH" FUZZ_SECONDS=1 timeout 120 "$copy/scripts/fuzz" \
     >"$work/fuzz.log" 2>&1; then
  fail "the stand-in fuzzing passed with a crashing target: $(cat "$work/fuzz.log")"
fi
grep -q "fuzz_crashing: FAILED" "$work/fuzz.log" || { cat "$work/fuzz.log" >&2; fail "the stand-in fuzzing did not reach its end"; }
kill "$fuzz_reader"
printf 'root-only content\n' | cmp -s - "$work/fuzz-secret/root-only" ||
  fail "scripts/fuzz wrote through a planted link: $(head -c 200 "$work/fuzz-secret/root-only")"
[ ! -s "$work/fuzz-fifo-got" ] || fail "scripts/fuzz wrote a log into the caller's FIFO: $(head -c 200 "$work/fuzz-fifo-got")"
for file in build/fuzz/logs/steady.log build/fuzz/logs/crashing.log fuzz/crashing/regressions/crash-1; do
  [ -f "$copy/$file" ] && [ ! -L "$copy/$file" ] || fail "$file is not a file of its own"
done
grep -q number_of_executed_units "$copy/build/fuzz/logs/steady.log" || fail "the log lacks the target's output"
[ "$(cat "$copy/fuzz/crashing/regressions/crash-1")" = "crash input" ] || fail "the crasher was not kept"
foreign="$(find "$copy/build" "$copy/fuzz" ! -user "$user" | head -n 3)"
[ -z "$foreign" ] || fail "scripts/fuzz left files its caller does not own: $foreign"
echo "scripts/fuzz put its logs and the crasher in place past the caller's links and FIFO, and handed build/ back"

# An interrupted demo hands build/ back as a finished one does: in namespaces of its own, where the
# launcher ends process 1 at once (before any cleanup of the run's), and without them. Its build (a
# stand-in cmake that makes files in the build folder, as a build does, then holds) is interrupted
# by an INT to the run's process group, as Ctrl-C does. A root-only folder bound under build/ while
# it ran stays root's (the hand-back stays on the build folder's file system), and where the caller
# put a link to another folder of theirs in the checkout's place meanwhile, nothing there is handed
# over, while build/ of the moved checkout is (the hand-back acts on the checkout the run holds open).
mkdir -p "$work/demo-bin" "$work/mounted-secret"
printf 'root-only content\n' >"$work/mounted-secret/root-only"
chmod 0700 "$work/mounted-secret"
cat >"$work/demo-bin/cmake" <<'STUB'
#!/bin/bash
mkdir -p "$COPY/build/release/objects" "$COPY/build/release/mounted"
touch "$COPY/build/release/objects/made.o"
# A run in namespaces of its own may mount there; without them, the test mounts meanwhile.
mount --bind "$STUB/mounted-secret" "$COPY/build/release/mounted" 2>/dev/null || true
touch "$STUB/building"
exec sleep 3600
STUB
chmod +x "$work/demo-bin/cmake"
# Runs scripts/demo of a checkout as a root run under sudo, in namespaces of its own or without
# CAP_SYS_ADMIN, until its build; then runs AFTER_BUILD... and interrupts it.
interrupted_demo() {  # mode, checkout, after-build command...
  local mode="$1" checkout="$2" drop=() demo
  shift 2
  rm -f "$work/building"
  [ "$mode" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  python3 -c 'import os, signal, sys
os.setsid()
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC \
    SUDO_UID="$user" SUDO_GID="$user" COPY="$checkout" STUB="$work" PATH="$work/demo-bin:$PATH" "${drop[@]}" \
    "$checkout/scripts/demo" >"$work/demo.log" 2>&1 </dev/null &
  demo=$!
  until [ -e "$work/building" ]; do
    kill -0 "$demo" 2>/dev/null || { cat "$work/demo.log" >&2; fail "the demo ($mode) ended before its build"; }
    sleep 0.05
  done
  "$@"
  kill -INT -- "-$demo"
  wait "$demo" || true
}
bind_secret() {  # when the run could not (no namespaces): as a mount left there
  mountpoint -q "$copy/build/release/mounted" || mount --bind "$work/mounted-secret" "$copy/build/release/mounted" ||
    echo "(no bind mount here: the mount case is not tried)"
}
link_in_checkout_place() {
  as_user mv "$work/home/checkout" "$work/home/moved"
  as_user ln -s decoy "$work/home/checkout"
}
modes=(no-namespace)
if "$source_folder/scripts/in-own-namespaces" --probe >/dev/null 2>&1; then modes=(namespaces no-namespace); fi
for mode in "${modes[@]}"; do
  rm -rf "$copy/build/release"
  interrupted_demo "$mode" "$copy" bind_secret
  foreign="$(find "$copy/build" -path "$copy/build/release/mounted" -prune -o ! -user "$user" -print | head -n 3)"
  [ -z "$foreign" ] || fail "the interrupted demo ($mode) left files its caller does not own: $foreign"
  [ "$(stat -c %u "$work/mounted-secret/root-only")" = 0 ] ||
    fail "the interrupted demo ($mode) handed over what was mounted under build/"
  ! mountpoint -q "$copy/build/release/mounted" || umount "$copy/build/release/mounted"
  echo "an interrupted demo ($mode) handed build/ back to its caller, and nothing mounted there"

  rm -rf "$work/home"
  mkdir -p "$work/home/checkout/tests/testbed" "$work/home/decoy/build"
  cp -r "$source_folder/scripts" "$work/home/checkout/"
  cp -r "$source_folder/tests/testbed/readers" "$work/home/checkout/tests/testbed/"
  chown -R "$user:$user" "$work/home"
  touch "$work/home/decoy/build/root-only"
  interrupted_demo "$mode" "$work/home/checkout" link_in_checkout_place
  [ "$(stat -c %u "$work/home/decoy/build/root-only")" = 0 ] ||
    fail "the interrupted demo ($mode) handed over a folder through a link at its checkout's place"
  [ -e "$work/home/moved/build/release/objects/made.o" ] || fail "the demo ($mode) made nothing in its moved checkout"
  foreign="$(find "$work/home/moved/build" -path "$work/home/moved/build/release/mounted" -prune -o ! -user "$user" -print | head -n 3)"
  [ -z "$foreign" ] || fail "the interrupted demo ($mode) did not hand build/ back where its checkout now lies: $foreign"
  ! grep -q "can't open file" "$work/demo.log" || fail "the demo ($mode) lost its own scripts: $(cat "$work/demo.log")"
  # Without namespaces the run stops its test bed itself, from its checkout wherever it now lies.
  [ "$mode" = namespaces ] || ! grep -qsxF "$work/home/checkout" /run/velqor-testbed/*/checkout ||
    fail "the interrupted demo ($mode) left its test bed running when its checkout was moved"
  echo "an interrupted demo ($mode) handed nothing over through a link at its checkout's place, and stopped its test bed"
done

# One build lock per build folder, whoever runs: a root run under sudo and a run of the checkout's
# owner exclude each other, and the one that waits says who holds the lock. Stand-in runs of
# scripts/demo-manager (no test bed), whose build (a stand-in cmake) holds until let go.
mkdir -p "$work/lock-bin" "$work/lock-runs"
chmod 0777 "$work/lock-runs"  # both runs note there
cat >"$work/lock-bin/cmake" <<'STUB'
#!/bin/bash
touch "$STUB/$WHO.building"
until [ -e "$STUB/$WHO.go-on" ]; do sleep 0.05; done
exit 1
STUB
chmod -R a+rX "$work/lock-bin"
chmod +x "$work/lock-bin/cmake"
start_lock_run() {  # who (root|owner)
  local as=()
  [ "$1" = root ] || as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
  "${as[@]}" env -i PATH="$work/lock-bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME=/ SUDO_UID="$user" SUDO_GID="$user" \
    STUB="$work/lock-runs" WHO="$1" timeout 120 "$copy/scripts/demo-manager" >"$work/lock-runs/$1.log" 2>&1 </dev/null &
}
until_file() {  # file, run's pid, what
  until [ -e "$1" ]; do kill -0 "$2" 2>/dev/null || { cat "$work"/lock-runs/*.log >&2; fail "$3"; }; sleep 0.05; done
}
runs="$work/lock-runs"
for first in owner root; do
  second=root holder_name="$user"
  [ "$first" = owner ] || second=owner holder_name=root
  rm -f "$runs"/*.building "$runs"/*.go-on
  start_lock_run "$first"
  first_pid=$!
  until_file "$runs/$first.building" "$first_pid" "the $first's run ended before its build"
  start_lock_run "$second"
  second_pid=$!
  until grep -q "waiting for the build folder" "$runs/$second.log" 2>/dev/null; do
    kill -0 "$second_pid" 2>/dev/null || { cat "$runs/$second.log" >&2; fail "the $second's run did not wait for the $first's"; }
    [ ! -e "$runs/$second.building" ] || fail "the $second's run built while the $first's held the build folder"
    sleep 0.05
  done
  grep -q "held by pid [0-9]* ([^)]*scripts/demo-manager, user $holder_name)" "$runs/$second.log" ||
    fail "the $second's run does not say who holds the lock: $(cat "$runs/$second.log")"
  touch "$runs/$first.go-on"
  until_file "$runs/$second.building" "$second_pid" "the $second's run ended before its build"
  touch "$runs/$second.go-on"
  wait "$first_pid" "$second_pid" || true
  echo "the $second's run waited for the $first's: $(grep -o 'held by .*' "$runs/$second.log")"
done
