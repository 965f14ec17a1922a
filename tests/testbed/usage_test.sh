#!/usr/bin/env bash
# The README's commands say how they are used, and do nothing else, when asked (--help) or when given
# what they do not take; scripts/testbed with no argument says so too. Nothing they would install,
# build, start or ask sudo for runs meanwhile (stand-ins for those programs note any call).
#   usage_test.sh SOURCE_FOLDER
set -euo pipefail
root="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/in_own_namespaces.sh" "$root" "$0" "$@"
fail() { echo "FAILED: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for program in cmake sudo apt-get dpkg-query unshare setpriv pcscd opensc-tool capsh clang clang++; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/ran"\nexit 99\n' "$program" "$work" >"$work/bin/$program"
  chmod +x "$work/bin/$program"
done

# command and arguments | the exit status wanted
cases=(
  "scripts/demo --help|0"
  "scripts/test --help|0"
  "scripts/testbed --help|0"
  "scripts/testbed|2"
  "scripts/demo --no-such-option|2"
  "scripts/test --no-such-option|2"
  "scripts/fuzz --help|0"
  "scripts/fuzz --no-such-option|2"
  "scripts/demo-manager --help|0"
  "scripts/demo-manager --no-such-option|2"
  "scripts/in-own-namespaces --help|0"
  "scripts/in-own-namespaces|2"
)
for case in "${cases[@]}"; do
  read -ra command <<<"${case%|*}"
  wanted="${case##*|}" status=0
  out="$(cd "$root" && PATH="$work/bin:$PATH" timeout 20 bash "${command[@]}" 2>&1)" || status=$?
  [ "$status" = "$wanted" ] || fail "${case%|*} answered $status, not $wanted: $out"
  grep -q "^usage: " <<<"$out" || fail "${case%|*} printed no usage: $out"
  [ ! -e "$work/ran" ] || fail "${case%|*} ran $(cat "$work/ran")"
  echo "${case%|*}: usage, status $status"
done
