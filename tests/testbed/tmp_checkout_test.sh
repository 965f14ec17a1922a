#!/usr/bin/env bash
# A checkout under /tmp (a quick clone, a CI job's work folder) runs in namespaces of its own, whose
# /tmp is private: a stand-in run of scripts/demo on a copy of the scripts under /tmp reaches its
# build (a stand-in cmake) with its test bed serving, and sees nothing else of the machine's /tmp; a
# command started in a build folder under /tmp (as ctest starts a script test) finds its folder
# there. The test runs in namespaces of its own (in_own_namespaces.sh), so its /tmp, network and
# test bed are its own.
#   tmp_checkout_test.sh SOURCE_FOLDER
set -euo pipefail
source_folder="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "the run starts pcscd as root: skipped"; exit 77; }
source "$here/in_own_namespaces.sh" "$source_folder" "$0" "$@"
[ -n "$isolated" ] || { echo "no namespaces here (no CAP_SYS_ADMIN): a run keeps the machine's /tmp: skipped"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

work="$(mktemp -d)"
case "$work" in /tmp/*) ;; *) fail "mktemp made $work, not a folder under /tmp" ;; esac
cleanup() {
  local status=$?
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
copy="$work/check out"
mkdir -p "$copy/tests/testbed" "$copy/build/tests" "$copy/build/stub-bin"
cp -a "$source_folder/scripts" "$copy/"
cp -a "$source_folder/tests/testbed/readers" "$copy/tests/testbed/"
touch "/tmp/outside-$$"

# The build (in the checkout: the run sees nothing else of this /tmp): notes that it ran, whether the run's test bed served it, and what the run's /tmp holds.
cat >"$copy/build/stub-bin/cmake" <<'STUB'
#!/bin/bash
"$COPY/scripts/testbed" status >/dev/null 2>&1 && touch "$COPY/build/served"
ls -A /tmp >"$COPY/build/tmp-seen"
exit 1
STUB
chmod +x "$copy/build/stub-bin/cmake"

COPY="$copy" env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST PATH="$copy/build/stub-bin:$PATH" \
  "$copy/scripts/demo" >"$work/demo.log" 2>&1 </dev/null || true
[ -e "$copy/build/tmp-seen" ] || { cat "$work/demo.log" >&2; fail "the demo from a checkout under /tmp did not reach its build"; }
[ -e "$copy/build/served" ] || { cat "$work/demo.log" >&2; fail "the demo's test bed did not serve its build"; }
! grep -qx "outside-$$" "$copy/build/tmp-seen" || fail "the run saw the machine's /tmp: $(tr '\n' ' ' <"$copy/build/tmp-seen")"
echo "the demo from $copy reached its build with its test bed serving; its /tmp held $(tr '\n' ' ' <"$copy/build/tmp-seen")"

echo "a build's file" >"$copy/build/tests/marker"
seen="$(cd "$copy/build/tests" && env -u VELQOR_OWN_NAMESPACES "$copy/scripts/in-own-namespaces" bash -c 'pwd; cat marker' 2>&1)" ||
  fail "a command started in a build folder under /tmp: $seen"
[ "$seen" = "$copy/build/tests"$'\n'"a build's file" ] || fail "a command started in a build folder under /tmp saw: $seen"
echo "a command started in $copy/build/tests found its folder"
