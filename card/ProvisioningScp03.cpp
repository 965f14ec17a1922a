// Steps 1 and 2 of the provisioning script: the SCP03 session with the security domain (two key
// sets in turn) and the replacement of the factory keys. The chip must prove it holds the key set
// (its card cryptogram) before the host answers with anything derived from it, so a fake chip
// learns nothing it could use; the session stays at security level 00, as the chip expects.
#include <openssl/crypto.h>

#include <optional>

#include "card/ProvisioningScript.h"
#include "card/Scp03Crypto.h"
#include "card/Scp03InitializeUpdate.h"

namespace provisioning {
namespace {

// The key version a chip reports in INITIALIZE UPDATE while it still holds its factory keys; any
// other version skips step 2.
constexpr uint8_t kFactoryKeyVersion = 0xFF;
constexpr uint8_t kNewKeyVersion = 0x01;
constexpr uint8_t kKeyIdentifier = 0x01;
constexpr uint8_t kOldKeyVersion = 0x00;
// PUT KEY is traced with only its five header bytes, which keeps the wrapped keys out of the log
// and the callback.
constexpr size_t kPutKeyHeader = 5;

// True only for a trailing 90 00 status word; the size test also rejects answers shorter than two
// bytes.
bool statusOk(const Bytes& answer) {
  return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer[answer.size() - 1] == 0x00;
}

}  // namespace

bool P71ProvisionScript::authenticate() {
  reportProgress("========== P71 Provision Start ==========", "header");
  reportProgress("STEP 1: SCP03 Mutual Authentication", "header");
  Bytes answer;
  // This is sent once, before any key set is tried. If it fails, the run ends with this message
  // and commandsFailed stays 0.
  if (!transmitWithTrace({0x00, 0xA4, 0x04, 0x00, 0x00}, kStatusOk, &answer, "Select Applet")) {
    result_.errorMessage = "Select Applet failed";
    return false;
  }
  // Key sets are tried in the order the constructor added them: the factory set first, then the
  // configured MAC key and DEK. authenticatedSet_ points into keySets_, which is filled only in
  // the constructor, so the pointer stays valid for the script's life.
  for (const KeySet& set : keySets_) {
    if (tryKeySet(set)) {
      authenticatedSet_ = &set;
      return true;
    }
  }
  result_.errorMessage = "SCP03 Mutual Authentication failed with all keys";
  reportProgress(result_.errorMessage, "error");
  return false;
}

bool P71ProvisionScript::tryKeySet(const KeySet& set) {
  const std::string name = set.name;
  reportProgress("  Trying " + name + "...", "info");
  Bytes hostChallenge(scp03::kChallengeLength);
  // A missing random source, or one that reports failure, ends this attempt before anything
  // reaches the chip.
  if (!random_ || !random_(hostChallenge.data(), hostChallenge.size())) {
    reportProgress("  Host challenge could not be drawn for " + name, "error");
    return false;
  }
  reportProgress("  Host Challenge: " + toHex(hostChallenge), "info");

  Bytes initializeUpdate = scp03::buildInitializeUpdate(hostChallenge);
  reportProgress("  APDU >> " + toHex(initializeUpdate), "apdu");
  Bytes answer;
  if (!exchangeTraced(initializeUpdate, &answer)) {
    reportProgress("  INITIALIZE UPDATE send failed for " + name, "error");
    return false;
  }
  if (!statusOk(answer)) {
    reportProgress("  INITIALIZE UPDATE FAILED for " + name, "error");
    return false;
  }
  std::optional<scp03::InitializeUpdateResponse> response =
      scp03::parseInitializeUpdateResponse(answer.data(), answer.size() - 2);
  if (!response) {
    reportProgress("  Response too short for INITIALIZE UPDATE", "error");
    return false;
  }
  reportProgress("  Card KVN: 0x" + toHex(&response->keyVersion, 1), "info");
  reportProgress("  Card Challenge: " + toHex(response->cardChallenge), "info");
  // On a mismatch no EXTERNAL AUTHENTICATE is sent, and authenticate moves on to the next key set.
  if (!scp03::verifyCardCryptogram(set.macKey, hostChallenge, response->cardChallenge, response->cardCryptogram)) {
    reportProgress("  Card cryptogram mismatch for " + name, "error");
    return false;
  }

  Bytes externalAuthenticate = scp03::buildExternalAuthenticate(hostChallenge, response->cardChallenge, set.macKey);
  // An empty command from the builder counts as a failed attempt for this key set.
  if (externalAuthenticate.empty()) {
    reportProgress("  EXTERNAL AUTHENTICATE send failed for " + name, "error");
    return false;
  }
  reportProgress("  APDU >> " + toHex(externalAuthenticate), "apdu");
  if (!exchangeTraced(externalAuthenticate, &answer)) {
    reportProgress("  EXTERNAL AUTHENTICATE send failed for " + name, "error");
    return false;
  }
  if (!statusOk(answer)) {
    reportProgress("  EXTERNAL AUTHENTICATE FAILED for " + name, "error");
    return false;
  }
  // Recorded only after both halves of the handshake succeeded; replaceFactoryKeys reads it to
  // decide whether to run.
  keyVersion_ = response->keyVersion;
  reportProgress("  Authenticated with " + name, "success");
  return true;
}

bool P71ProvisionScript::replaceFactoryKeys() {
  reportProgress("STEP 2: PUT KEY", "header");
  // The skip returns true without counting a command, so commandsExecuted then includes no PUT
  // KEY.
  if (keyVersion_ != kFactoryKeyVersion) {
    reportProgress("  Skipped \u2014 already authenticated with Velqor keys (KVN=0x" + toHex(&keyVersion_, 1) + ")",
                   "success");
    return true;
  }
  reportProgress("  Auth keyset: " + std::string(authenticatedSet_->name) + "  new_kvn=0x" +
                     toHex(&kNewKeyVersion, 1) + "  old_kvn=0x" + toHex(&kOldKeyVersion, 1),
                 "info");
  // The new keys come from KeyFields::kEnc, kMac and kDek, 16 bytes each. They are wrapped under
  // the DEK of the key set that authenticated; run reaches this step only after authenticate has
  // set that pointer.
  Bytes encKey = key(KeyFields::kEnc);
  Bytes macKey = key(KeyFields::kMac);
  Bytes dek = key(KeyFields::kDek);
  Bytes putKey =
      scp03::buildPutKey(kNewKeyVersion, kKeyIdentifier, kOldKeyVersion, encKey, macKey, dek, authenticatedSet_->dek);
  // The plain keys are wiped as soon as the command is built, before the empty check, so no return
  // path leaves them in memory.
  OPENSSL_cleanse(encKey.data(), encKey.size());
  OPENSSL_cleanse(macKey.data(), macKey.size());
  OPENSSL_cleanse(dek.data(), dek.size());
  if (putKey.empty()) {
    reportProgress("PUT KEY could not be built", "error");
    return fail("PUT KEY failed");
  }
  bool sent = runCommand("PUT KEY", putKey, "PUT KEY failed", kStatusOk, kPutKeyHeader);
  // The command holds the wrapped keys and is wiped whether or not the chip accepted it.
  OPENSSL_cleanse(putKey.data(), putKey.size());
  return sent;
}

}  // namespace provisioning
