# Sourced by the test bed's tests that act as a caller who is not root: a user id of no account and
# no process, whose `sudo` is a stand-in this test serves (sudo_standin.py). That user need not
# reach the checkout (it may lie in root's home, mode 0700): it runs a copy of the scripts and the
# reader table in a folder it can read, which is a checkout of its own with a test bed of its own.
# Needs $work (a folder of the test's) and `fail`; sets user, copy (the copy's root) and standin_pid,
# and provides as_user COMMAND... Call start_sudo_standin before the user's first start or stop.
#   source as_another_user.sh SOURCE_FOLDER
source "$(dirname "${BASH_SOURCE[0]}")/free_user.sh"
user="$(free_user_ids 4000001 4000100 1)" || fail "no free user id"

chmod 0755 "$work"
copy="$work/checkout"
mkdir -p "$copy/tests/testbed" "$work/bin"
cp -r "$1/scripts" "$copy/"
cp -r "$1/tests/testbed/readers" "$copy/tests/testbed/"
cp "$1/tests/testbed/sudo_standin.py" "$work/bin/"
# Readable by that user whatever the umask of whoever made the checkout.
chmod -R a+rX "$copy" "$work/bin"
standin_pid=""

as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME=/ "$@"
}

# The caller's sudo: runs its command as root through the stand-in this test serves.
start_sudo_standin() {
  python3 -u "$work/bin/sudo_standin.py" serve "$work/bin/sudo.socket" "$user" >"$work/standin.out" &
  standin_pid=$!
  printf '#!/bin/bash\nexec python3 %q run %q "$@"\n' "$work/bin/sudo_standin.py" "$work/bin/sudo.socket" >"$work/bin/sudo"
  chmod 0755 "$work/bin/sudo"
  until grep -q serving "$work/standin.out" 2>/dev/null; do
    kill -0 "$standin_pid" 2>/dev/null || fail "the sudo stand-in did not start"
    sleep 0.05
  done
}

stop_sudo_standin() {
  [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null || true
  standin_pid=""
}
