# Sourced by the script tests that act as users of no account: user ids that no account and no
# process has, from a range of the test's own (tests that may run at the same time use ranges apart).
#   free_user_ids FIRST LAST COUNT    prints COUNT such ids, one a line; fails when there are fewer
free_user_ids() {
  local candidate found=0
  for candidate in $(seq "$1" "$2"); do
    { getent passwd "$candidate" || pgrep -U "$candidate"; } >/dev/null && continue
    echo "$candidate"
    found=$((found + 1))
    [ "$found" -lt "$3" ] || return 0
  done
  return 1
}
