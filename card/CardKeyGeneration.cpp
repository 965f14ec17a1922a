// Key pairs in the card's key slots: the card generates an RSA or EC key in a free slot, or an
// RSA key from an imported PFX is loaded into one. Both take the slot from the key index, check
// the user PIN, clear and create the key object, put the key in, store the public part and then
// the index entry, which is what makes the slot taken.
#include <cstring>

#include "card/CardObjectFiles.h"
#include "card/CardObjectSteps.h"
#include "card/EcCurveParams.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "transport/ImportKeyComponents.h"

using cardobjects::KeyEntry;
using cardobjects::KeyIdInfo;

namespace {

constexpr uint8_t kProtectedClass = 0x0C;
constexpr uint8_t kProprietaryProtectedClass = 0x8C;
constexpr uint16_t kMaxGeneratedKey = 528;

// Usage 1 gives 0xC0 and every other usage 0x80; the byte is ORed into the key reference.
uint8_t securityByte(int keyUsage) { return keyUsage == 1 ? 0xC0 : 0x80; }

// Sends one command with an answer buffer of kAnswerBuffer bytes; answer is filled only when
// sendApdu returns 0, and is left untouched on failure or when null.
bool send(PKCS11CCIDDeviceInterface& card, const char* serial, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
          const Bytes& data, uint16_t le = 0, Bytes* answer = nullptr) {
  Bytes buffer(PKCS11CCIDDeviceInterface::kAnswerBuffer);
  int length = 0;
  int result = card.sendApdu(serial, cla, ins, p1, p2, data.data(), static_cast<int>(data.size()), buffer.data(),
                             &length, static_cast<int>(buffer.size()), le);
  if (result != 0) return false;
  if (answer != nullptr) answer->assign(buffer.begin(), buffer.begin() + length);
  return true;
}

// Deletes the key object under the given reference; the command data carries the reference after a
// zero byte.
bool deleteKeyObject(PKCS11CCIDDeviceInterface& card, const char* serial, uint8_t reference) {
  return send(card, serial, kProtectedClass, 0xE4, 0x0A, 0x00, {0x00, reference});
}

bool createKeyFile(PKCS11CCIDDeviceInterface& card, const char* serial, uint8_t reference, uint8_t security,
                   uint8_t keyType, int keySize) {
  // The key size goes big-endian after the key type: 2048 bits become 0x08, 0x00 and 521 bits
  // become 0x02, 0x09.
  const Bytes description{static_cast<uint8_t>(reference | security),
                          keyType,
                          static_cast<uint8_t>(keySize >> 8),
                          static_cast<uint8_t>(keySize & 0xFF),
                          0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
                          0x00};
  return send(card, serial, kProprietaryProtectedClass, 0xE0, 0x02, 0x00, description);
}

// The curve record is chosen by key size in bits; an empty record means the size has no curve and
// nothing is sent. The reference with its security bits goes in P2.
bool loadECCCurveParams(PKCS11CCIDDeviceInterface& card, const char* serial, uint8_t referenceAndSecurity,
                        int keySize) {
  const Bytes record = cardkeys::eccCurveParams(keySize);
  if (record.empty()) {
    logError("CCID loadECCCurveParams: unsupported key size: " + std::to_string(keySize));
    return false;
  }
  return send(card, serial, kProprietaryProtectedClass, 0xD1, 0x01, referenceAndSecurity, record);
}

// Data: key type, modulus length big-endian, modulus, private exponent length big-endian, private
// exponent. The buffer holds the private exponent, so it is wiped whether the load succeeded or
// not.
bool loadObjectFile(PKCS11CCIDDeviceInterface& card, const char* serial, uint8_t referenceAndSecurity,
                    const ImportKeyComponents& key) {
  Bytes data{cardobjects::kKeyTypeRsa, static_cast<uint8_t>(key.modulusLength >> 8),
             static_cast<uint8_t>(key.modulusLength & 0xFF)};
  data.insert(data.end(), key.modulus, key.modulus + key.modulusLength);
  data.push_back(static_cast<uint8_t>(key.privateExponentLength >> 8));
  data.push_back(static_cast<uint8_t>(key.privateExponentLength & 0xFF));
  data.insert(data.end(), key.privateExponent, key.privateExponent + key.privateExponentLength);
  const bool loaded = send(card, serial, kProprietaryProtectedClass, 0xD1, 0x01, referenceAndSecurity, data);
  secure::wipe(data);
  return loaded;
}

// GENERATE KEY PAIR: the public key as the card answers it, or empty.
Bytes generateKey(PKCS11CCIDDeviceInterface& card, const char* serial, uint8_t reference) {
  // Expects at most kMaxGeneratedKey bytes; an empty answer or one over that limit counts as
  // failure, as does any non-zero sendApdu result.
  Bytes publicKey;
  if (!send(card, serial, kProtectedClass, 0x46, 0x00, reference, {}, kMaxGeneratedKey, &publicKey)) {
    logError("CCID generateKey: failed");
    return {};
  }
  if (publicKey.empty() || publicKey.size() > kMaxGeneratedKey) {
    logError("CCID generateKey: invalid response length");
    return {};
  }
  return publicKey;
}

// What both operations share up to the created key object: the free slot, its new entry in the
// index image, the user PIN, the cleared object and the kind of key it will hold.
struct SlotClaim {
  // The index image as read, with the new entry already copied into the free slot; it reaches the
  // card only in finishKeySlot.
  KeyIdInfo image;
  size_t slot = 0;
  KeyEntry entry{};
  uint8_t security = 0;
  uint8_t keyType = 0;
  int keySize = 0;
  // Slot 0 takes kFirstKeyReference, slot 3 takes kFirstKeyReference + 3.
  uint8_t reference() const { return static_cast<uint8_t>(cardobjects::kFirstKeyReference + slot); }
  uint8_t referenceAndSecurity() const { return static_cast<uint8_t>(reference() | security); }
};

// Order: read the index (-207 on failure), find a free slot (40 when none), draw a random id
// (-207), build the entry in the image, check the user PIN, delete any old key object, then look
// up key type and size (5 when unsupported). The PIN check and the delete run before the algorithm
// is checked, so an unknown algorithm is reported only after both.
int claimKeySlot(PKCS11CCIDDeviceInterface& card, const char* serial, const std::string& opName,
                 const std::string& password, const std::string& label, int keyUsage, const std::string& algorithm,
                 const unsigned char* objectId, int objectIdLength, SlotClaim* claim) {
  if (!card.getKeyPairInfo(serial, &claim->image)) {
    logError("CCID " + opName + ": getKeyPairInfo failed");
    return -207;
  }
  const int free = claim->image.firstFree();
  if (free < 0) {
    logError("CCID " + opName + ": key store is full");
    return 40;
  }
  claim->slot = static_cast<size_t>(free);
  uint8_t randomBytes[cardobjects::kIdLength];
  if (!cardsteps::randomId(randomBytes)) {
    logError("CCID " + opName + ": random id failed");
    return -207;
  }
  // The entry's credential id begins with the slot's key reference in place of the first random
  // byte.
  claim->entry = cardobjects::makeKeyEntry(claim->slot, randomBytes, label, objectId, objectIdLength, keyUsage,
                                           algorithm);
  std::copy(claim->entry.begin(), claim->entry.end(), claim->image.entry(claim->slot));
  // Any non-zero PIN result is returned as it is and stops the claim before the card is changed.
  if (int pin = cardsteps::checkUserPin(card, serial, password, opName)) return pin;
  deleteKeyObject(card, serial, claim->reference());  // a slot that never held a key refuses it
  claim->security = securityByte(keyUsage);
  claim->keyType = cardobjects::keyTypeForAlgorithm(algorithm);
  claim->keySize = cardobjects::keySizeForAlgorithm(algorithm);
  if (claim->keyType == 0 || claim->keySize == 0) {
    logError("CCID " + opName + ": algorithm not supported: " + algorithm);
    return 5;
  }
  return 0;
}

// Returns -207 when the card refuses the key file; the caller loads or generates the key only
// afterwards.
int createKeyObject(PKCS11CCIDDeviceInterface& card, const char* serial, const std::string& opName,
                    const SlotClaim& claim) {
  if (createKeyFile(card, serial, claim.reference(), claim.security, claim.keyType, claim.keySize)) return 0;
  logError("CCID " + opName + ": createKeyFile failed");
  return -207;
}

// The public key file, then the index entry; the new id handed out.
int finishKeySlot(PKCS11CCIDDeviceInterface& card, const char* serial, const std::string& opName,
                  const SlotClaim& claim, const Bytes& publicKey, unsigned char** credentialId,
                  int* credentialIdLength) {
  // The public key file and the key reference both follow the slot number.
  const auto file = static_cast<uint16_t>(cardobjects::kFirstPublicKeyFile + claim.slot);
  if (!card.setKeyPairPublicKey(serial, file, publicKey)) {
    logError("CCID " + opName + ": setKeyPairPublicKey failed");
    return -207;
  }
  // Written last: if the public key write fails, the index is left as it was and the slot stays
  // free.
  if (!card.setKeyPairInfo(serial, claim.image)) {
    logError("CCID " + opName + ": setKeyPairInfo failed");
    return -207;
  }
  *credentialId = cardsteps::handOutId(cardobjects::credentialIdOf(claim.entry.data()));
  *credentialIdLength = static_cast<int>(cardobjects::kIdLength);
  return 0;
}

}  // namespace

// Returns -200 for null output pointers before taking the lock; the password is wiped on every
// exit. The body runs under retryOnSessionLost, which may run it more than once, and each run
// reads the index and claims a slot afresh.
int PKCS11CCIDDeviceInterface::generateKeyPair(const char* deviceId, std::string label, int keyUsage,
                                               std::string algorithm, std::string password,
                                               const unsigned char* objectId, int objectIdLength,
                                               unsigned char** credentialId, int* credentialIdLength) {
  secure::WipeOnExit wipePassword{&password};
  if (credentialId == nullptr || credentialIdLength == nullptr) {
    logError("CCID generateKeyPair: invalid parameters");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "generateKeyPair", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "generateKeyPair")) return ready;
    SlotClaim claim;
    if (int claimed = claimKeySlot(*this, deviceId, "generateKeyPair", password, label, keyUsage, algorithm,
                                   objectId, objectIdLength, &claim)) {
      return claimed;
    }
    if (int created = createKeyObject(*this, deviceId, "generateKeyPair", claim)) return created;
    // Only EC objects get curve parameters, loaded between creating the object and generating the
    // key.
    if (claim.keyType == cardobjects::kKeyTypeEc &&
        !loadECCCurveParams(*this, deviceId, claim.referenceAndSecurity(), claim.keySize)) {
      logError("CCID generateKeyPair: loadECCCurveParams failed");
      return -207;
    }
    const Bytes publicKey = generateKey(*this, deviceId, claim.reference());
    if (publicKey.empty()) {
      logError("CCID generateKeyPair: generateKey failed");
      return -207;
    }
    // The card's answer to the generate command is stored as the public key, exactly as received.
    return finishKeySlot(*this, deviceId, "generateKeyPair", claim, publicKey, credentialId, credentialIdLength);
  });
}

// keyComponents must point to an ImportKeyComponents; a null keyComponents or null output pointers
// return -200 before the lock is taken.
int PKCS11CCIDDeviceInterface::importExternalKey(const char* deviceId, const void* keyComponents, std::string label,
                                                 int keyUsage, std::string algorithm, std::string password,
                                                 const unsigned char* objectId, int objectIdLength,
                                                 unsigned char** credentialId, int* credentialIdLength, bool*) {
  secure::WipeOnExit wipePassword{&password};
  if (keyComponents == nullptr || credentialId == nullptr || credentialIdLength == nullptr) {
    logError("CCID importExternalKey: invalid parameters");
    return -200;
  }
  const auto& key = *static_cast<const ImportKeyComponents*>(keyComponents);
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "importExternalKey", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "importExternalKey")) return ready;
    SlotClaim claim;
    if (int claimed = claimKeySlot(*this, deviceId, "importExternalKey", password, label, keyUsage, algorithm,
                                   objectId, objectIdLength, &claim)) {
      return claimed;
    }
    // The claim, including the PIN check and the delete, has already run when an EC algorithm is
    // refused here with 5.
    if (claim.keyType == cardobjects::kKeyTypeEc) {
      logError("CCID importExternalKey: ECC key import not supported, use generateKeyPair");
      return 5;
    }
    // The modulus must match the algorithm's size: RS256 is 2048 bits, so 256 bytes; any other
    // length returns -200.
    if (static_cast<uint32_t>(claim.keySize / 8) != key.modulusLength) {
      logError("CCID importExternalKey: modulus length mismatch: " + std::to_string(key.modulusLength) +
               " vs expected " + std::to_string(claim.keySize / 8));
      return -200;
    }
    // The private exponent must be 1 to modulusLength bytes long.
    if (key.privateExponentLength == 0 || key.privateExponentLength > key.modulusLength) {
      logError("CCID importExternalKey: invalid private exponent length: " +
               std::to_string(key.privateExponentLength));
      return -200;
    }
    if (int created = createKeyObject(*this, deviceId, "importExternalKey", claim)) return created;
    if (!loadObjectFile(*this, deviceId, claim.referenceAndSecurity(), key)) {
      logError("CCID importExternalKey: loadObjectFile failed");
      return -207;
    }
    // For an imported key, the public key file gets the modulus alone.
    const Bytes modulus(key.modulus, key.modulus + key.modulusLength);
    return finishKeySlot(*this, deviceId, "importExternalKey", claim, modulus, credentialId, credentialIdLength);
  });
}
