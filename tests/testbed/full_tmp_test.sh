#!/usr/bin/env bash
# A run whose /tmp is full, of blocks or of files (another user may fill the machine's), says so in
# one line and leaves nothing there. Stand-in root runs of scripts/demo without CAP_SYS_ADMIN (where
# the run's /tmp would be its own), each in a mount namespace of the test's whose /tmp is a small
# tmpfs filled first.
#   full_tmp_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
unshare --mount --propagation private true 2>/dev/null || { echo "no mount namespace here: skipped"; exit 77; }

copy="$work/checkout"
copy_checkout "$copy"
printf '#!/bin/sh\n' >"$copy/scripts/install-deps"

# what fills /tmp | its tmpfs | how it is filled
cases=(
  "blocks|size=16k|cat /dev/zero >/tmp/fill 2>/dev/null"
  "files|nr_inodes=3|while touch /tmp/f\$((n += 1)) 2>/dev/null; do :; done"
)
for case in "${cases[@]}"; do
  IFS='|' read -r filled options fill <<<"$case"
  status=0
  unshare --mount --propagation private bash -c '
    mount -t tmpfs -o "$1" tmpfs /tmp
    eval "$2" || true
    ls -A /tmp >"$3.before"
    status=0
    env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC -u SUDO_UID -u TMPDIR \
      capsh --drop=cap_sys_admin -- -c "exec \"\$0\"" "$4/scripts/demo" >"$3" 2>&1 </dev/null || status=$?
    ls -A /tmp >"$3.after"
    exit "$status"' sh "$options" "$fill" "$work/run.log" "$copy" || status=$?
  [ "$status" -eq 1 ] || { cat "$work/run.log" >&2; fail "the run ($filled) ended with status $status"; }
  [ "$(wc -l <"$work/run.log")" -eq 1 ] && grep -q '^demo: no room for its work folder in /tmp ' "$work/run.log" ||
    { cat "$work/run.log" >&2; fail "the run ($filled) did not say it in one line"; }
  cmp -s "$work/run.log.before" "$work/run.log.after" || fail "the run ($filled) left something in /tmp"
  echo "a /tmp full of $filled: the run said so in one line and left nothing there"
done
