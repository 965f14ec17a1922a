// The session challenge: host and token agree a 32-byte session key by P-256 ECDH.
#include <algorithm>
#include <atomic>

#include "common/Logging.h"
#include "transport/ClientCredentialCache.h"
#include "transport/DeviceInterface.h"
#include "transport/EngineLocks.h"
#include "transport/TokenCrypto.h"

namespace {

constexpr uint16_t kTagHostKey = 20;       // 1.2 and later: host key out, token key back
constexpr uint16_t kTagPublicKey = 45;     // host key out; token key back below 1.2
constexpr uint16_t kTagCertificate = 50;
constexpr int32_t kChallengeCommandId = 2;
constexpr size_t kTokenKeyLength = 64;     // X || Y
constexpr int kIdentityRepeats = 1;

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 00 04 ... } } up to the point.
const uint8_t kSpkiPrefix[27] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// Sized at once: appending to the prefix-sized vector makes GCC's optimiser warn about a copy it
// cannot see is in bounds.
std::vector<uint8_t> spkiFromPoint(const uint8_t* point, size_t length) {
  std::vector<uint8_t> spki(sizeof(kSpkiPrefix) + length);
  std::copy(kSpkiPrefix, kSpkiPrefix + sizeof(kSpkiPrefix), spki.begin());
  if (length > 0) std::copy(point, point + length, spki.begin() + sizeof(kSpkiPrefix));
  return spki;
}

bool usesEphemeralKey(const DeviceRecord& record) {
  Utils utils;
  std::string firmware = record.firmwareText;
  std::string unsignedFirmware = "1.5.0";
  std::string signedFirmware = "1.4.5";
  return (record.productId < 49 && utils.compareVersion(firmware, unsignedFirmware) < 0) ||
         utils.compareVersion(firmware, signedFirmware) <= 0;
}

std::atomic<int> keyPairsMadeInATurn{0};

int makeKeyPair(std::vector<uint8_t>& publicKey, std::vector<uint8_t>& privateKey) {
  if (engine_locks::heldByThisThread()) keyPairsMadeInATurn.fetch_add(1, std::memory_order_relaxed);
  int generated = token_crypto::createKeyPair(publicKey, privateKey);
  if (generated == 0 && !publicKey.empty() && !privateKey.empty()) return 0;
  logError("Session keypair generation failed in challenge");
  return generated != 0 ? generated : token_crypto::kKeyPairFailed;
}

bool isLegacy(const DeviceRecord& record) { return record.firmwareVersion < 1.2; }

// The token's answer is agreed with the client identity's own key, not the challenge's.
bool agreesWithClientKey(const DeviceRecord& record) { return !isLegacy(record) && !usesEphemeralKey(record); }

}  // namespace

struct DeviceInterface::ChallengeKeys {
  std::vector<uint8_t> publicKey;
  std::vector<uint8_t> privateKey;
  token_crypto::SessionKey secret{};
  bool haveSecret = false;
  // The client identity's key when the token agrees with it; null when its file could not be
  // decoded (the agreement then fails as it would have with the file).
  token_crypto::ClientKeyRef clientKey;

  ~ChallengeKeys() {
    volatile uint8_t* bytes = privateKey.data();
    for (size_t i = 0; i < privateKey.size(); ++i) bytes[i] = 0;
    volatile uint8_t* secretBytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) secretBytes[i] = 0;
  }
};

int DeviceInterface::getDeviceCertificate(DeviceRecord& record, std::vector<uint8_t>& certificate) {
  engine_locks::SharedHold turn;
  return fetchDeviceCertificate(record, identity(), certificate);
}

int DeviceInterface::fetchDeviceCertificate(DeviceRecord& record, const ClientIdentity& signer,
                                            std::vector<uint8_t>& certificate) {
  Token token(signer.issuer.c_str(), "getDeviceCertificate", record.serial.c_str(), record.byteOrder);
  int result = exchangeRequest(record, token, 0, hidCommandFor(record), signer, true, true);
  if (result != 0) {
    logError("Device response failed : " + std::to_string(result));
    return result;
  }
  auto claim = token.findElement(token.headerClaims(), kTagCertificate);
  if (!claim || !claim->bytes || claim->length() == 0) {
    logError("Certificate claim not available");
    return kDeviceStatusFailed;
  }
  certificate.assign(claim->bytes, claim->bytes + claim->length());
  return 0;
}

int DeviceInterface::deriveFromTokenKey(const ClaimElement& tokenKey, bool staticKey, ChallengeKeys& keys) {
  if (!tokenKey.bytes || tokenKey.length() != kTokenKeyLength ||
      (tokenKey.type != kClaimBytes && tokenKey.type != kClaimString)) {
    logError("Session publicKey has the wrong length : " + std::to_string(tokenKey.length()));
    return kSessionKeyMissing;
  }
  std::vector<uint8_t> peer = spkiFromPoint(tokenKey.bytes, tokenKey.length());
  token_crypto::SessionKey secret{};
  int result = token_crypto::kDeriveFailed;
  if (!staticKey) {
    result = token_crypto::deriveWithPrivateKey(peer, keys.privateKey, secret);
  } else if (keys.clientKey) {
    result = token_crypto::deriveWithClientKey(peer, *keys.clientKey, secret);
  }
  if (result != 0) {
    logError("Generate Shared Secret Failed in chalenge");
    return result;
  }
  keys.secret = secret;
  keys.haveSecret = true;
  return 0;
}

int DeviceInterface::legacyChallenge(DeviceRecord& record, const ClientIdentity& signer, ChallengeKeys& keys) {
  std::vector<uint8_t> certificate;
  int certified = fetchDeviceCertificate(record, signer, certificate);
  bool derived = false;
  if (certified != 0) {
    logDebug("Unable to get device certificate : " + std::to_string(certified));
  } else if (token_crypto::deriveWithPrivateKey(certificate, keys.privateKey, keys.secret) == 0) {
    derived = true;
  } else {
    logError("Generate Shared Secret Failed in chalenge using certificate");
  }
  if (!derived && !record.devicePublicKey.empty()) {
    std::vector<uint8_t> deviceKey = utils_.base64Decode(record.devicePublicKey.c_str());
    if (token_crypto::deriveWithPrivateKey(deviceKey, keys.privateKey, keys.secret) == 0) {
      derived = true;
    } else {
      logError("Generate Shared Secret Failed in chalenge using public key");
    }
  }
  keys.haveSecret = derived;

  Token token(signer.issuer.c_str(), "challenge", record.serial.c_str(), record.byteOrder);
  token.addBytes(token.headerClaims(), kTagPublicKey, keys.publicKey.data(),
                 static_cast<uint16_t>(keys.publicKey.size()));
  int result = exchangeRequest(record, token, 0, hidCommandFor(record), signer, true, true);
  if (result != 0) {
    logError("Device response failed : " + std::to_string(result));
    return result;
  }
  if (auto tokenKey = token.findElement(token.headerClaims(), kTagPublicKey)) {
    return deriveFromTokenKey(*tokenKey, false, keys);
  }
  if (!keys.haveSecret) {
    // Neither the certificate, the known key nor the answer gave a token key: there is no session.
    logError("Session publicKey not available");
    return kSessionKeyMissing;
  }
  return 0;
}

int DeviceInterface::currentChallenge(DeviceRecord& record, const ClientIdentity& signer, ChallengeKeys& keys) {
  Token token(signer.issuer.c_str(), "challenge", record.serial.c_str(), record.byteOrder);
  const uint16_t keyLength = static_cast<uint16_t>(keys.publicKey.size());
  token.addInt32(token.headerClaims(), kTagCommandId, kChallengeCommandId);
  token.addBytes(token.headerClaims(), kTagHostKey, keys.publicKey.data(), keyLength);
  token.addBytes(token.headerClaims(), kTagPublicKey, keys.publicKey.data(), keyLength);
  int result = exchangeRequest(record, token, kChallengeCommandId, hidCommandFor(record), signer, true, true);
  if (result != 0) {
    logError("Device response failed : " + std::to_string(result));
    return result;
  }
  auto tokenKey = token.findElement(token.headerClaims(), kTagHostKey);
  if (!tokenKey) {
    logError("Session publicKey not available");
    return kSessionKeyMissing;
  }
  return deriveFromTokenKey(*tokenKey, !usesEphemeralKey(record), keys);
}

int DeviceInterface::keyPairsMadeInATurnForTesting() { return keyPairsMadeInATurn.load(); }

bool DeviceInterface::takeSpareKeyPair(ChallengeKeys& keys) {
  std::shared_ptr<ChallengeKeys> spare;
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    spare.swap(spareKeys_);
  }
  if (!spare) return false;
  keys.publicKey.swap(spare->publicKey);
  keys.privateKey.swap(spare->privateKey);
  return true;
}

void DeviceInterface::prepareChallenges() {
  bool coming = false;
  bool withClientKey = false;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    for (const auto& record : devices_) {
      if (record->hasSession()) continue;
      coming = true;
      withClientKey = withClientKey || agreesWithClientKey(*record);
    }
  }
  if (!coming) return;
  bool spareMissing = false;
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    spareMissing = !spareKeys_;
  }
  if (spareMissing) {
    auto spare = std::make_shared<ChallengeKeys>();
    if (makeKeyPair(spare->publicKey, spare->privateKey) == 0) {
      std::lock_guard<std::mutex> lock(spareMutex_);
      if (!spareKeys_) spareKeys_.swap(spare);
    }
  }
  if (!withClientKey) return;
  const ClientIdentity signer = identity();
  token_crypto::ClientKeyRef key;
  client_credential::keyFor(signer.keyData, signer.password, key);
}

int DeviceInterface::challengeInTurn(DeviceRecord& record, const ClientIdentity& signer, bool defaultIdentity,
                                     ChallengeKeys& keys) {
  // Its exchanges follow one another with no other process's challenge between them.
  engine_locks::SharedHold turn;
  keys.haveSecret = false;
  int result = isLegacy(record) ? legacyChallenge(record, signer, keys) : currentChallenge(record, signer, keys);
  if (result != 0) return result;
  if (defaultIdentity) adoptIdentity(signer);
  record.setSession(keys.secret);
  // A token that agrees the same key with every process is not renewed by the next process's
  // challenge: keeping the lock for this process would only keep the others waiting.
  if (!agreesWithClientKey(record)) engine_locks::keepTurnForThisProcess();
  return 0;
}

int DeviceInterface::challenge(DeviceRecord& record) {
  // What needs no answer of the token is done before the turn: the key pair (or one made before
  // the caller's turn), and the decoding of the client credential file (client_credential::keyFor),
  // so the token waits for neither.
  record.clearSession();
  ChallengeKeys keys;
  if (!takeSpareKeyPair(keys)) {
    int generated = makeKeyPair(keys.publicKey, keys.privateKey);
    if (generated != 0) return generated;
  }

  ClientIdentity signer = identity();
  bool defaultIdentityUsed = false;
  for (int repeats = 0;; ++repeats) {
    keys.clientKey.reset();
    if (agreesWithClientKey(record)) client_credential::keyFor(signer.keyData, signer.password, keys.clientKey);
    int result = challengeInTurn(record, signer, defaultIdentityUsed, keys);
    if (result == 0) return 0;
    if (result != kIdentityRefused || repeats >= kIdentityRepeats) return result;
    // The token refuses this identity: offer the default one, with its own key and password.
    signer = defaultClientIdentity();
    defaultIdentityUsed = true;
    if (!isLegacy(record)) logDebug("Device requesting again with default issuer");
  }
}
