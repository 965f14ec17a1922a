#!/usr/bin/env bash
# `scripts/demo --manager` without a display: it logs in on the token it advertises with a
# certificate, and its screenshot is taken once that certificate's card is shown.
set -euo pipefail
build="$1"
root="$2"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
env -u DISPLAY VELQOR_DEMO_BUILD="$build" VELQOR_DEMO_SHOT="$out/shot.png" VELQOR_DEMO_TRACE="$out/trace.txt" \
  "$root/scripts/demo-manager"
grep -q 'options "user VKDEMO01 changed"' "$out/trace.txt" || { echo "no login on VKDEMO01" >&2; exit 1; }
grep -q 'certificate-card "Demo User' "$out/trace.txt" || { echo "no certificate card" >&2; exit 1; }
if grep -q 'Fingerprint not enrolled yet' "$out/trace.txt"; then echo "VKDEMO01 asked for a finger" >&2; exit 1; fi
test -s "$out/shot.png"
