#!/bin/bash
# One client process's loop, as a desktop runs several side by side on one token: ROUNDS runs of
# one kind of real client through the module, each checked; one line per run in LOG ("ok KIND" or
# "FAIL KIND ..." with what the client said).
#   client_loop.sh sign|list|slots ROUNDS MODULE SLOT SERIAL LOG WORK [KEY_ID PUBLIC_KEY_PEM]
set -u
kind=$1 rounds=$2 module=$3 slot=$4 serial=$5 log=$6 work=$7 keyId=${8:-} publicKey=${9:-}
mkdir -p "$work"

fail() { printf 'FAIL %s %s\n' "$kind" "$(tr '\n' ' ' <<<"$1")" >>"$log"; }

one_signature() {
  local data=$work/data.$1 signature=$work/signature.$1 said
  head -c 200 /dev/urandom >"$data"
  if ! said=$(pkcs11-tool --module "$module" --slot "$slot" --login --pin 12345678 --sign \
      -m SHA256-RSA-PKCS --id "$keyId" -i "$data" -o "$signature" 2>&1); then
    fail "sign: $said"; return
  fi
  if ! said=$(openssl dgst -sha256 -verify "$publicKey" -signature "$signature" "$data" 2>&1); then
    fail "verify: $said"; return
  fi
  echo "ok $kind" >>"$log"
}

one_listing() {
  local said
  if ! said=$(GNUTLS_PIN=12345678 p11tool --provider "$module" --login --list-all "pkcs11:serial=$serial" 2>&1); then
    fail "p11tool: $said"; return
  fi
  # The token's key pair must be listed: an empty listing is the failure this loop looks for.
  if ! grep -qi "private key" <<<"$said"; then fail "p11tool listed no private key: $said"; return; fi
  echo "ok $kind" >>"$log"
}

one_slot_listing() {
  local said
  if ! said=$(pkcs11-tool --module "$module" -L 2>&1); then fail "slots: $said"; return; fi
  if ! grep -q "$serial" <<<"$said"; then fail "token missing: $said"; return; fi
  echo "ok $kind" >>"$log"
}

for ((round = 0; round < rounds; ++round)); do
  case $kind in
    sign) one_signature "$round" ;;
    list) one_listing ;;
    slots) one_slot_listing ;;
  esac
done
