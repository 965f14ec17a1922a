// Key pairs of the token's standard credential family: list, details, generation, import, label
// and object-id update, deletion.
#include <algorithm>
#include <cstring>

#include "common/Logging.h"
#include "transport/FixedFields.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {

using fixed_fields::copyInto;
using fixed_fields::copyText;

// Each tag number names one claim in a request or answer. Label and object id use 207 and 220
// here, but 106 and 109 in the own-credential family, so the two families never share tags for
// those fields.
constexpr uint16_t kTagPasswordPresent = 28;
constexpr uint16_t kTagKeyUsage = 36;
constexpr uint16_t kTagKeyData = 37;
constexpr uint16_t kTagPublicKey = 45;
constexpr uint16_t kTagCredentialId = 71;
constexpr uint16_t kTagCredentialList = 115;
constexpr uint16_t kTagCredentialCount = 116;
constexpr uint16_t kTagFlags = 140;
constexpr uint16_t kTagAlgorithm = 183;
constexpr uint16_t kTagLabel = 207;
constexpr uint16_t kTagTpmError = 210;
constexpr uint16_t kTagObjectId = 220;
// Every command in this file goes out as this interface command. Only the request name and number
// differ from one method to the next.
constexpr uint32_t kInterfaceCommand = hid_commands::kClaimsInterface;
// Object ids longer than this are cut when they are added to a request. An id of 200 bytes is sent
// as its first 128 bytes.
constexpr int kMaxObjectId = 128;
// TPM error code that importExternalKey treats as "key belongs to the own-credential family". When
// it appears, the import is retried there instead of failing.
constexpr uint32_t kTpmErrorOwnFamily = 165;
// Credential ids passed as bare pointers, with no length, are read and copied as exactly 16 bytes.
constexpr int kIdLength = 16;

using fixed_fields::validBytes;

}  // namespace

// Null output pointers fail with kNotConnected before the device is looked up. The request carries
// a password-present flag of 0. The answer's count and id list are unpacked by readIdList into ids
// and count.
int PKSC11USBDeviceInterface::getCredentialList(const char* deviceId, unsigned char** ids, int* count) {
  logDebug(std::string("PKSC11USBDeviceInterface::getCredentialList") + " - " + "Entry");
  if (!ids || !count) return kNotConnected;
  int result = runUsbCommand(
      deviceId ? deviceId : "", {"getCredentialList", 78, kInterfaceCommand},
      {"getCredentialList: device not found", "Device response failed : "},
      [&](Token& token, const DeviceRecord& record) {
        // claimPlace picks where the claim goes for this device record. The same place is used
        // again to read the answer, so request and answer stay in the same section.
        token.addInt32(claimPlace(token, record), kTagPasswordPresent, 0);
        return 0;
      },
      [&](Token& answer, const DeviceRecord& record) {
        return readIdList(answer, claimPlace(answer, record), kTagCredentialCount, kTagCredentialList,
                          "Credential count claim not available", "Credential list claim not available",
                          "Credential list length not valid : ", ids, count);
      });
  // The exit trace is written only on success. Failures are logged by runUsbCommand's messages and
  // by readIdList.
  if (result == 0) logDebug(std::string("PKSC11USBDeviceInterface::getCredentialList") + " - " + "Exit");
  return result;
}

// The device is checked before the arguments, so an unknown serial is reported even when the
// pointers are null. The object id claim is mandatory. Label, key usage, algorithm and public key
// are optional, and when they are absent the caller's values in keyPair are left as they were.
int PKSC11USBDeviceInterface::getKeyDetails(const char* deviceId, const unsigned char* credentialId,
                                            VelqorKeyPair* keyPair) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("getKeyDetails: device not found");
    return kNotConnected;
  }
  if (!credentialId || !keyPair) return kNotConnected;
  return runUsbCommand(
      serial, {"getCredentialList", 81, kInterfaceCommand}, {"getKeyDetails: device not found", "Device response failed : "},
      [&](Token& token, const DeviceRecord& record) {
        token.addBytes(claimPlace(token, record), kTagCredentialId, credentialId, kIdLength);
        return 0;
      },
      [&](Token& answer, const DeviceRecord& record) {
        const ClaimBuffer& place = claimPlace(answer, record);
        auto objectId = answer.findElement(place, kTagObjectId);
        if (!objectId) {
          logError("Object Id claim not available");
          return kClaimMissing;
        }
        // The stored length is whatever copyInto returns for a destination of
        // sizeof(keyPair->objectId) bytes.
        keyPair->objectIdLength = copyInto(keyPair->objectId, sizeof(keyPair->objectId), claimBytes(*objectId));
        if (auto label = answer.findElement(place, kTagLabel)) {
          copyText(keyPair->label, sizeof(keyPair->label), claimText(*label));
        }
        if (auto usage = answer.findElement(place, kTagKeyUsage)) keyPair->keyUsage = usage->value;
        if (auto algorithm = answer.findElement(place, kTagAlgorithm)) {
          // The token sends the algorithm as text. getAlgorithmName turns it into the code stored
          // in keyPair.
          keyPair->algorithm = getAlgorithmName(claimText(*algorithm));
        }
        if (auto publicKey = answer.findElement(place, kTagPublicKey)) {
          keyPair->publicKeyLength =
              copyInto(keyPair->publicKey, sizeof(keyPair->publicKey), claimBytes(*publicKey));
        }
        // The credential id is copied into keyPair only after the mandatory object id has been
        // found.
        std::memcpy(keyPair->credentialId, credentialId, kIdLength);
        return 0;
      });
}

int PKSC11USBDeviceInterface::generateKeyPair(const char* deviceId, std::string label, int keyUsage,
                                              std::string algorithm, std::string password,
                                              const unsigned char* objectId, int objectIdLength,
                                              unsigned char** credentialId, int* credentialIdLength) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("createLDevId: device not found");
    return kNotConnected;
  }
  // The object id must pass validBytes and both outputs must be present. Otherwise the method
  // returns kNotConnected without building a request.
  if (!validBytes(objectId, objectIdLength) || !credentialId || !credentialIdLength) return kNotConnected;
  return runUsbCommand(
      serial, {"makeCredential", 79, kInterfaceCommand}, {"createLDevId: device not found", ""},
      [&](Token& token, const DeviceRecord&) {
        ClaimBuffer& payload = token.payloadClaims();
        token.addInt32(payload, kTagFlags, 0);
        token.addString(payload, kTagAlgorithm, algorithm.c_str());
        token.addString(payload, kTagLabel, label.c_str());
        token.addUInt32(payload, kTagKeyUsage, static_cast<uint32_t>(keyUsage));
        // A nonzero result from password handling ends the builder with that code. In that case
        // the object id claim is never added.
        int hashed = addPasswordValidation(token, password);
        if (hashed != 0) return hashed;
        // An empty object id is left out here. setCredentialInfo instead generates one.
        if (objectIdLength > 0) {
          token.addBytes(payload, kTagObjectId, objectId, static_cast<uint16_t>(std::min(objectIdLength, kMaxObjectId)));
        }
        return 0;
      },
      [&](Token& answer, const DeviceRecord&) {
        return handOutCredentialId(answer, credentialId, credentialIdLength);
      },
      [](Token& answer, int code) {
        // The TPM error claim sits in the header section. It is logged before the generic response
        // code.
        if (auto tpm = answer.findElement(answer.headerClaims(), kTagTpmError)) {
          logError("Create cert failed tpm error : " + std::to_string(static_cast<int32_t>(tpm->value)));
        }
        logError("Device response failed : " + std::to_string(code));
      });
}

// Shared by generateKeyPair and importExternalKey. If the answer has no credential id, the outputs
// are untouched and kClaimMissing is returned. Otherwise *credentialId gets copyOut's result, and
// the length is the claim's byte count.
int PKSC11USBDeviceInterface::handOutCredentialId(Token& answer, unsigned char** credentialId,
                                                  int* credentialIdLength) {
  auto id = answer.findElement(answer.payloadClaims(), kTagCredentialId);
  if (!id) {
    logError("Credential id not available");
    return kClaimMissing;
  }
  *credentialId = copyOut(*id);
  *credentialIdLength = static_cast<int>(claimBytes(*id).size());
  return 0;
}

int PKSC11USBDeviceInterface::importExternalKey(const char* deviceId, const void* keyComponents, std::string label,
                                                int keyUsage, std::string algorithm, std::string password,
                                                const unsigned char* objectId, int objectIdLength,
                                                unsigned char** credentialId, int* credentialIdLength,
                                                bool* ownCredential) {
  // A null key is checked before the device lookup, so it reports kClaimMissing even for an
  // unknown serial.
  if (!keyComponents) {
    logError("Input key params is null");
    return kClaimMissing;
  }
  const std::string serial = deviceId ? deviceId : "";
  std::shared_ptr<DeviceRecord> found = findDevice(serial);
  if (!found) {
    logError("importExternalKey: device not found");
    return kNotConnected;
  }
  if (!validBytes(objectId, objectIdLength) || !credentialId || !credentialIdLength) return kNotConnected;

  // keyComponents must point to an ImportKeyComponents. It is read as one without any further
  // check.
  const auto& key = *static_cast<const ImportKeyComponents*>(keyComponents);
  // Card-family tokens take the private exponent, the others the first prime.
  const bool cardFamily = found->productId >= 49;
  const uint8_t* second = cardFamily ? key.privateExponent : key.prime1;
  const uint32_t secondLength = cardFamily ? key.privateExponentLength : key.prime1Length;
  const uint32_t secondCapacity = cardFamily ? sizeof(key.privateExponent) : sizeof(key.prime1);
  const uint32_t modulusLength = key.modulusLength;
  // The modulus must be non-empty and fit its array. The second part must fit its own array and be
  // no longer than the modulus. With a 256-byte modulus, a 256-byte exponent passes and 257 bytes
  // is rejected.
  if (modulusLength == 0 || modulusLength > sizeof(key.modulus) || secondLength > secondCapacity ||
      secondLength > modulusLength) {
    logError("Input key params are not valid");
    return kNotConnected;
  }
  // The key travels as one claim: the modulus followed directly by the second part. A 256-byte
  // modulus with a 128-byte prime1 gives 384 bytes.
  std::vector<uint8_t> keyData(key.modulus, key.modulus + modulusLength);
  keyData.insert(keyData.end(), second, second + secondLength);

  // Only the error handler sets this, and only for the own-family TPM code.
  bool fallBack = false;
  int result = runUsbCommand(
      serial, {"importCredential", 93, kInterfaceCommand}, {"importExternalKey: device not found", ""},
      [&](Token& token, const DeviceRecord&) {
        ClaimBuffer& payload = token.payloadClaims();
        token.addInt32(payload, kTagFlags, 0);
        token.addString(payload, kTagAlgorithm, algorithm.c_str());
        token.addString(payload, kTagLabel, label.c_str());
        token.addUInt32(payload, kTagKeyUsage, static_cast<uint32_t>(keyUsage));
        token.addBytes(payload, kTagKeyData, keyData.data(), static_cast<uint16_t>(keyData.size()));
        int hashed = addPasswordValidation(token, password);
        if (hashed != 0) return hashed;
        if (objectIdLength > 0) {
          token.addBytes(payload, kTagObjectId, objectId, static_cast<uint16_t>(std::min(objectIdLength, kMaxObjectId)));
        }
        return 0;
      },
      [&](Token& answer, const DeviceRecord&) {
        return handOutCredentialId(answer, credentialId, credentialIdLength);
      },
      [&](Token& answer, int code) {
        auto tpm = answer.findElement(answer.headerClaims(), kTagTpmError);
        if (tpm) logError("Import keypair failed tpm error : " + std::to_string(static_cast<int32_t>(tpm->value)));
        // For this code, the response code is not logged as a failure, because the import is about
        // to be retried.
        if (tpm && tpm->value == kTpmErrorOwnFamily) {
          fallBack = true;
          return;
        }
        logError("Import keypair response failed : " + std::to_string(code));
      });
  // The local key copy is wiped whatever the outcome. It is wiped before any fallback, which
  // builds its own copy from keyComponents.
  Utils().zeroMemory(keyData.data(), keyData.size());
  if (!fallBack) return result;
  // The token keeps this key only in its own-credential family.
  if (ownCredential) *ownCredential = true;
  return importExternalKeyVelqor(deviceId, keyComponents, label, keyUsage, algorithm, password, objectId,
                                 objectIdLength, credentialId, credentialIdLength);
}

int PKSC11USBDeviceInterface::setCredentialInfo(const char* deviceId, const unsigned char* credentialId,
                                                int credentialIdLength, std::string label, std::string password,
                                                const unsigned char* objectId, int objectIdLength) {
  // Credential id lengths above 0xFFFF are rejected because the length is later cast to uint16_t.
  // A zero length passes here but fails inside the builder.
  if (!validBytes(objectId, objectIdLength) || credentialIdLength > 0xFFFF ||
      (credentialIdLength > 0 && !credentialId)) {
    return kNotConnected;
  }
  return runUsbCommand(
      deviceId ? deviceId : "", {"setCredentialInfo", 96, kInterfaceCommand},
      {"setCredentialInfo: device not found", "Device response failed for set alias name : "},
      [&](Token& token, const DeviceRecord& record) {
        ClaimBuffer& payload = token.payloadClaims();
        Utils utils;
        std::string firmware = record.firmwareText;
        std::string labelsFrom = "1.4.7";
        // The label is skipped only when the record supports unsigned requests and compareVersion
        // ranks its firmware below 1.4.7. For example, firmware "1.4.6" skips the label and
        // "1.4.7" sends it.
        const bool sendLabel = !supportsUnsignedRequests(record) || utils.compareVersion(firmware, labelsFrom) >= 0;
        if (sendLabel) {
          token.addString(payload, kTagLabel, label.c_str());
        } else {
          logDebug("Skipping alias name for nxp device");
          // With no label to send and no object id, the builder stops with kAnswerWithoutExchange.
          // It does this before any credential or object id claim is added.
          if (objectIdLength < 1) {
            logDebug("Skipping alias name for nxp device returnin gsince object id was empty");
            return kAnswerWithoutExchange;
          }
        }
        // The credential id is required. This check comes after the label decision, so the early
        // stop above wins over it.
        if (credentialIdLength < 1) {
          logError("setCredentialInfo: invalid credential id");
          return kNotConnected;
        }
        token.addBytes(payload, kTagCredentialId, credentialId, static_cast<uint16_t>(credentialIdLength));
        if (objectIdLength > 0) {
          token.addBytes(payload, kTagObjectId, objectId, static_cast<uint16_t>(std::min(objectIdLength, kMaxObjectId)));
        } else {
          // When the caller gives no object id, the string from generateId(32) is sent in its
          // place. Its size is used as the length.
          std::string generated = utils.generateId(32);
          token.addBytes(payload, kTagObjectId, reinterpret_cast<const uint8_t*>(generated.data()),
                         static_cast<uint16_t>(generated.size()));
        }
        return addPasswordValidation(token, password);
      },
      [&](Token& answer, const DeviceRecord&) {
        // Success needs only the credential id echoed back in the answer payload. Nothing from the
        // answer is returned to the caller.
        if (!answer.findElement(answer.payloadClaims(), kTagCredentialId)) {
          logError("Credential id not available in set alias name");
          return kClaimMissing;
        }
        return 0;
      });
}

int PKSC11USBDeviceInterface::deleteCredential(const char* deviceId, const unsigned char* credentialId,
                                               int credentialIdLength, std::string password) {
  if (!validBytes(credentialId, credentialIdLength)) return kNotConnected;
  return runUsbCommand(
      deviceId ? deviceId : "", {"deleteCertificate", 86, kInterfaceCommand},
      {"deleteCredential: device not found", "Device response failed : "},
      [&](Token& token, const DeviceRecord&) {
        // The flags claim follows the credential id. Password handling runs even for an empty
        // password, unlike deleteCredentialVelqor.
        token.addBytes(token.payloadClaims(), kTagCredentialId, credentialId, static_cast<uint16_t>(credentialIdLength));
        token.addInt32(token.payloadClaims(), kTagFlags, 0);
        return addPasswordValidation(token, password);
      },
      nullptr);
}
