// The token's own-credential family (RSA keys imported with command 13, listed with 18, read with
// 17 and 26): only tokens that still require signed requests have it.
#include <algorithm>
#include <cstring>

#include "common/Logging.h"
#include "transport/FixedFields.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {

using fixed_fields::copyInto;
using fixed_fields::copyText;

// The label, object id and key data tags differ from those of the standard family.
// kTagObjectIdAgain carries the object id a second time in imports.
constexpr uint16_t kTagPasswordPresent = 28;
constexpr uint16_t kTagKeyUsage = 36;
constexpr uint16_t kTagKeyData = 37;
constexpr uint16_t kTagCredentialId = 71;
constexpr uint16_t kTagLabel = 106;
constexpr uint16_t kTagObjectId = 109;
constexpr uint16_t kTagCredentialList = 115;
constexpr uint16_t kTagCredentialCount = 116;
constexpr uint16_t kTagObjectIdAgain = 122;
constexpr uint16_t kTagFlags = 140;
constexpr uint16_t kTagAlgorithm = 183;
// Every request in this file is sent as this command. Only the request number changes: 13, 16, 17,
// 18, 26 or 40.
constexpr uint32_t kOwnFamilyCommand = hid_commands::kClaims;
constexpr int kIdLength = 16;
// Labels are cut to this many characters on import. An 80-character label is sent as its first 64.
constexpr size_t kMaxLabel = 64;
constexpr int kMaxObjectId = 128;
// Algorithm codes above these limits are rejected when reading. Code 5 fails an RSA read with
// kNotConnected but passes the symmetric read, whose limit is 10.
constexpr uint32_t kLastRsaAlgorithm = 4;
constexpr uint32_t kLastSymmetricAlgorithm = 10;

using fixed_fields::validBytes;

}  // namespace

int PKSC11USBDeviceInterface::getCredentialListVelqor(const char* deviceId, unsigned char** ids, int* count) {
  const std::string serial = deviceId ? deviceId : "";
  std::shared_ptr<DeviceRecord> record = findDevice(serial);
  if (!record) {
    logError("getCredentialListVelqor: device not found");
    return kNotConnected;
  }
  // Tokens that accept unsigned requests have no own family. For them the method returns 0 without
  // touching ids or count, even if both are null, because this test comes before the null check.
  if (supportsUnsignedRequests(*record)) return 0;
  if (!ids || !count) return kNotConnected;
  return runUsbCommand(
      serial, {"getCredentialList", 18, kOwnFamilyCommand},
      {"getCredentialListVelqor: device not found", "Device response failed : "},
      [&](Token& token, const DeviceRecord&) {
        // The password-present flag is the only claim sent. Here it goes straight into the payload
        // rather than through claimPlace.
        token.addInt32(token.payloadClaims(), kTagPasswordPresent, 0);
        return 0;
      },
      [&](Token& answer, const DeviceRecord&) {
        return readIdList(answer, answer.payloadClaims(), kTagCredentialCount, kTagCredentialList,
                          "Credential count claim not available", "Credential list claim not available",
                          "Credential list length not valid : ", ids, count);
      });
}

namespace {

// What the first request of a credential read gives: the record fields and the algorithm code.
struct CredentialHead {
  uint32_t algorithm = 0;
  std::vector<uint8_t> objectId;
  std::string label;
  bool hasLabel = false;
  uint32_t keyUsage = 0;
  bool hasKeyUsage = false;
};

}  // namespace

// Two requests run on the same credential id. Request 17 gives the algorithm, object id, label and
// usage. Request 26 gives the public key and is sent only if 17 succeeded.
int PKSC11USBDeviceInterface::getCredentialDataVelqor(const char* deviceId, const unsigned char* credentialId,
                                                      VelqorKeyPair* keyPair) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("getCredentialDataVelqor: device not found");
    return kNotConnected;
  }
  if (!credentialId || !keyPair) return kNotConnected;
  // One builder serves both requests. Each sends exactly 16 bytes of credentialId.
  auto addId = [&](Token& token, const DeviceRecord&) {
    token.addBytes(token.payloadClaims(), kTagCredentialId, credentialId, kIdLength);
    return 0;
  };
  int result = runUsbCommand(
      serial, {"getCredential", 17, kOwnFamilyCommand},
      {"getCredentialDataVelqor: device not found", "Device response failed : "}, addId,
      [&](Token& answer, const DeviceRecord&) {
        const ClaimBuffer& payload = answer.payloadClaims();
        if (auto algorithm = answer.findElement(payload, kTagAlgorithm)) {
          keyPair->algorithm = getAlgorithmName(claimText(*algorithm));
        }
        // If no algorithm claim came back, keyPair->algorithm keeps its incoming value and is
        // still checked against the RSA limit. This check runs before any other field is filled.
        if (keyPair->algorithm > kLastRsaAlgorithm) return kNotConnected;
        auto objectId = answer.findElement(payload, kTagObjectId);
        if (!objectId) {
          logError("Object Id claim not available");
          return kClaimMissing;
        }
        std::vector<uint8_t> bytes = claimBytes(*objectId);
        keyPair->objectIdLength = copyInto(keyPair->objectId, sizeof(keyPair->objectId), bytes.data(), bytes.size());
        if (auto label = answer.findElement(payload, kTagLabel)) {
          copyText(keyPair->label, sizeof(keyPair->label), claimText(*label));
        }
        if (auto usage = answer.findElement(payload, kTagKeyUsage)) keyPair->keyUsage = usage->value;
        // The credential id is copied into keyPair only on the path where the object id was found.
        std::memcpy(keyPair->credentialId, credentialId, kIdLength);
        return 0;
      });
  // A failure in the first request ends the read. keyPair may already hold its algorithm.
  if (result != 0) return result;
  return runUsbCommand(
      serial, {"getCredential", 26, kOwnFamilyCommand},
      {"getCredentialDataVelqor: device not found", "Device response for export key failed : "}, addId,
      [&](Token& answer, const DeviceRecord&) {
        auto publicKey = answer.findElement(answer.payloadClaims(), kTagKeyData);
        if (!publicKey) {
          logError("Public key claim not available");
          return kClaimMissing;
        }
        // The claim holds the public key followed by a part of the same length.
        std::vector<uint8_t> bytes = claimBytes(*publicKey);
        // For example, a 512-byte claim stores its first 256 bytes as the public key, subject to
        // sizeof(keyPair->publicKey).
        keyPair->publicKeyLength =
            copyInto(keyPair->publicKey, sizeof(keyPair->publicKey), bytes.data(), bytes.size() / 2);
        return 0;
      });
}

// Works like getCredentialDataVelqor, but for symmetric keys. It uses the symmetric algorithm
// limit, request 40 for the key bytes, and no key usage.
int PKSC11USBDeviceInterface::getCredentialDataVelqorAes(const char* deviceId, const unsigned char* credentialId,
                                                         VelqorSymmetricKey* key) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("getCredentialDataVelqorAes: device not found");
    return kNotConnected;
  }
  if (!credentialId || !key) return kNotConnected;
  auto addId = [&](Token& token, const DeviceRecord&) {
    token.addBytes(token.payloadClaims(), kTagCredentialId, credentialId, kIdLength);
    return 0;
  };
  int result = runUsbCommand(
      serial, {"getCredential", 17, kOwnFamilyCommand},
      {"getCredentialDataVelqorAes: device not found", "Device response failed get credeteindataveloqr aes: "}, addId,
      [&](Token& answer, const DeviceRecord&) {
        const ClaimBuffer& payload = answer.payloadClaims();
        if (auto algorithm = answer.findElement(payload, kTagAlgorithm)) {
          key->algorithm = getAlgorithmName(claimText(*algorithm));
        }
        if (key->algorithm > kLastSymmetricAlgorithm) return kNotConnected;
        auto objectId = answer.findElement(payload, kTagObjectId);
        if (!objectId) {
          logError("Object Id claim not available");
          return kClaimMissing;
        }
        std::vector<uint8_t> bytes = claimBytes(*objectId);
        key->objectIdLength = copyInto(key->objectId, sizeof(key->objectId), bytes.data(), bytes.size());
        if (auto alias = answer.findElement(payload, kTagLabel)) {
          copyText(key->alias, sizeof(key->alias), claimText(*alias));
        }
        std::memcpy(key->credentialId, credentialId, kIdLength);
        return 0;
      });
  if (result != 0) return result;
  return runUsbCommand(
      serial, {"getCredential", 40, kOwnFamilyCommand},
      {"getCredentialDataVelqorAes: device not found",
       "Device response for export key failed  for getcredentialdata aes details : "},
      addId, [&](Token& answer, const DeviceRecord&) {
        auto keyBytes = answer.findElement(answer.payloadClaims(), kTagKeyData);
        if (!keyBytes) {
          logError("AES key claim not available");
          return kClaimMissing;
        }
        std::vector<uint8_t> bytes = claimBytes(*keyBytes);
        // Half the claim is taken as the key. A 64-byte claim gives a 32-byte key, subject to
        // sizeof(key->key).
        key->keyLength = copyInto(key->key, sizeof(key->key), bytes.data(), bytes.size() / 2);
        // The local copy of the key bytes is wiped once the key has been copied into the caller's
        // structure.
        Utils().zeroMemory(bytes.data(), bytes.size());
        return 0;
      });
}

int PKSC11USBDeviceInterface::importExternalKeyVelqor(const char* deviceId, const void* keyComponents,
                                                      std::string label, int keyUsage, std::string algorithm,
                                                      std::string password, const unsigned char* objectId,
                                                      int objectIdLength, unsigned char** credentialId,
                                                      int* credentialIdLength) {
  if (!keyComponents) {
    logError("Input key params is null");
    return kClaimMissing;
  }
  // The token is sent the caller's algorithm with "_UNMASKED" appended. For example, "X" becomes
  // "X_UNMASKED".
  const std::string extendedAlgorithm = algorithm + "_UNMASKED";
  logDebug("Import alogorithm : " + extendedAlgorithm);
  const std::string serial = deviceId ? deviceId : "";
  // Unlike importExternalKey, no product check is made here. The private exponent is always the
  // part sent.
  if (!findDevice(serial)) {
    logError("importExternalKeyVelqor: device not found");
    return kNotConnected;
  }
  if (!validBytes(objectId, objectIdLength) || !credentialId || !credentialIdLength) return kNotConnected;
  const auto& key = *static_cast<const ImportKeyComponents*>(keyComponents);
  logDebug("Import modulus length : " + std::to_string(key.modulusLength));
  logDebug("Import Exponent length : " + std::to_string(key.privateExponentLength));
  const uint32_t modulusLength = key.modulusLength;
  if (modulusLength == 0 || modulusLength > sizeof(key.modulus)) {
    logError("Input key params are not valid");
    return kNotConnected;
  }
  // The private exponent is sent padded (or cut) to the modulus length, as the token expects.
  std::vector<uint8_t> keyData(key.modulus, key.modulus + modulusLength);
  // modulusLength bytes are taken from privateExponent regardless of privateExponentLength. A
  // 256-byte modulus gives 512 bytes of key data.
  keyData.insert(keyData.end(), key.privateExponent, key.privateExponent + modulusLength);
  logDebug("Import private length : " + std::to_string(keyData.size()));

  const std::string shortLabel = label.substr(0, kMaxLabel);
  const uint8_t none = 0;
  // A null object id is replaced by a pointer to one local zero byte, so addBytes always gets a
  // valid pointer. With length 0, no bytes are sent.
  const uint8_t* objectBytes = objectId ? objectId : &none;
  const auto objectLength = static_cast<uint16_t>(std::min(objectIdLength, kMaxObjectId));
  int result = runUsbCommand(
      serial, {"importCredential", 13, kOwnFamilyCommand},
      {"importExternalKeyVelqor: device not found", "Import rsa keypair response failed : "},
      [&](Token& token, const DeviceRecord&) {
        ClaimBuffer& payload = token.payloadClaims();
        token.addInt32(payload, kTagFlags, 0);
        token.addString(payload, kTagAlgorithm, extendedAlgorithm.c_str());
        token.addString(payload, kTagLabel, shortLabel.c_str());
        // Unlike the standard family, the object id claim is always sent, even empty. The same
        // bytes and length go out again under kTagObjectIdAgain.
        token.addBytes(payload, kTagObjectId, objectBytes, objectLength);
        token.addUInt32(payload, kTagKeyUsage, static_cast<uint32_t>(keyUsage));
        token.addBytes(payload, kTagKeyData, keyData.data(), static_cast<uint16_t>(keyData.size()));
        token.addBytes(payload, kTagObjectIdAgain, objectBytes, objectLength);
        // Password handling comes last, after all key claims. Its nonzero result ends the builder.
        return addPasswordValidation(token, password);
      },
      [&](Token& answer, const DeviceRecord&) {
        // This is the same extraction as handOutCredentialId, but with its own log message.
        auto id = answer.findElement(answer.payloadClaims(), kTagCredentialId);
        if (!id) {
          logError("Credential id not available in import rsa keypair");
          return kClaimMissing;
        }
        *credentialId = copyOut(*id);
        *credentialIdLength = static_cast<int>(claimBytes(*id).size());
        return 0;
      });
  // The local key copy is wiped after the exchange, whether or not it succeeded.
  Utils().zeroMemory(keyData.data(), keyData.size());
  return result;
}

// The password claim is added only when the password is non-empty. deleteCredential always adds
// it. No answer is read back.
int PKSC11USBDeviceInterface::deleteCredentialVelqor(const char* deviceId, const unsigned char* credentialId,
                                                     int credentialIdLength, std::string password) {
  if (!validBytes(credentialId, credentialIdLength)) return kNotConnected;
  return runUsbCommand(
      deviceId ? deviceId : "", {"deleteCertificate", 16, kOwnFamilyCommand},
      {"deleteCredentialVelqor: device not found", "Device response for delete credential veqlor failed : "},
      [&](Token& token, const DeviceRecord&) {
        token.addBytes(token.payloadClaims(), kTagCredentialId, credentialId, static_cast<uint16_t>(credentialIdLength));
        token.addInt32(token.payloadClaims(), kTagFlags, 0);
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      nullptr);
}
