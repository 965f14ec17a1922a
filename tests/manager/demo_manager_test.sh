#!/usr/bin/env bash
# `scripts/demo --manager` without a display: it logs in on the token it advertises with a
# certificate, and its screenshot is taken once that certificate's card is shown and is written to a
# file of its own, never through a link found at its place.
set -euo pipefail
build="$1"
root="$2"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# A link at the screenshot's place is replaced, never written through.
printf 'not a picture\n' >"$out/kept"
ln -s "$out/kept" "$out/shot.png"
env -u DISPLAY VELQOR_DEMO_BUILD="$build" VELQOR_DEMO_SHOT="$out/shot.png" VELQOR_DEMO_TRACE="$out/trace.txt" \
  "$root/scripts/demo-manager"
grep -q 'options "user VKDEMO01 changed"' "$out/trace.txt" || { echo "no login on VKDEMO01" >&2; exit 1; }
grep -q 'certificate-card "Demo User' "$out/trace.txt" || { echo "no certificate card" >&2; exit 1; }
if grep -q 'Fingerprint not enrolled yet' "$out/trace.txt"; then echo "VKDEMO01 asked for a finger" >&2; exit 1; fi
test -s "$out/shot.png"
[ ! -L "$out/shot.png" ] || { echo "the screenshot's place is still a link" >&2; exit 1; }
[ "$(cat "$out/kept")" = "not a picture" ] || { echo "the screenshot was written through a link" >&2; exit 1; }
