// The key index operations: list the in-use key entries, describe one with its public key,
// change an entry's label or object id, free an entry.
#include "card/CardObjectFiles.h"
#include "card/CardObjectSteps.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"

using cardobjects::KeyEntry;
using cardobjects::KeyIdInfo;

// Follows the same steps as getCertificateList, but over the key-pair info and its session cache.
// The cache is cleared first, refilled from the card's in-use key entries, and their credential
// ids are handed out in cache order. An index with no entries in use sets *count to 0 and returns
// -204 without touching *ids.
int PKCS11CCIDDeviceInterface::getCredentialList(const char* deviceId, unsigned char** ids, int* count) {
  if (ids == nullptr || count == nullptr) {
    logError("CCID getCredentialList: invalid parameters");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "getCredentialList", [&]() -> int {
    findSession(deviceId).objectCaches.keyPairInfoCache.clear();
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "getCredentialList")) return ready;
    KeyIdInfo image;
    if (!getKeyPairInfo(deviceId, &image)) {
      logError("CCID getCredentialList: getKeyPairInfo failed");
      return -207;
    }
    std::vector<KeyEntry>& cache = findSession(deviceId).objectCaches.keyPairInfoCache;
    cache = image.inUseEntries();
    *count = static_cast<int>(cache.size());
    if (cache.empty()) {
      logDebug("CCID getCredentialList: no credentials found");
      return -204;
    }
    std::vector<const uint8_t*> listed;
    for (const KeyEntry& entry : cache) listed.push_back(cardobjects::credentialIdOf(entry.data()));
    *ids = cardsteps::handOutIds(listed);
    return 0;
  });
}

// Resolves the id against the session's key-pair cache, which is filled only when empty. It fills
// the key-pair record from the cached entry, then fetches the public key from a card file chosen
// by the id's first byte.
int PKCS11CCIDDeviceInterface::getKeyDetails(const char* deviceId, const unsigned char* credentialId,
                                             VelqorKeyPair* keyPair) {
  if (credentialId == nullptr || keyPair == nullptr) {
    logError("CCID getKeyDetails: invalid parameters");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "getKeyDetails", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "getKeyDetails")) return ready;
    if (findSession(deviceId).objectCaches.keyPairInfoCache.empty() && !fillKeyPairInfoCache(deviceId)) {
      logError("CCID getKeyDetails: getKeyPairInfo failed");
      return -207;
    }
    const KeyEntry* entry = cardobjects::findKey(findSession(deviceId).objectCaches.keyPairInfoCache, credentialId);
    if (entry == nullptr) {
      logError("CCID getKeyDetails: credential not found");
      return -204;
    }
    // The record is filled before the public key is read, so a -701 return still leaves the
    // entry's fields in keyPair.
    cardobjects::fillKeyPair(entry->data(), *keyPair);
    Bytes publicKey;
    // The file number is 0xEFE5 plus the id's first byte; for example, a first byte of 0x30 gives
    // 0xF015.
    const auto publicKeyFile = static_cast<uint16_t>(0xEFE5 + credentialId[0]);  // 0xF00A + slot
    if (getKeyPairPublicKey(deviceId, publicKeyFile, &publicKey) != 0) {
      logError("CCID getKeyDetails: getKeyPairPublicKey failed");
      return -701;
    }
    std::copy(publicKey.begin(), publicKey.end(), keyPair->publicKey);
    keyPair->publicKeyLength = static_cast<uint32_t>(publicKey.size());
    return 0;
  });
}

// Changes the object id and, when one is given, the label of one in-use key entry, and only after
// the user PIN was accepted.
int PKCS11CCIDDeviceInterface::setCredentialInfo(const char* deviceId, const unsigned char* credentialId,
                                                 int credentialIdLength, std::string label, std::string password,
                                                 const unsigned char* objectId, int objectIdLength) {
  secure::WipeOnExit wipePassword{&password};
  if (credentialId == nullptr || credentialIdLength <= 0) {
    logError("CCID setCredentialInfo: invalid parameters");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "setCredentialInfo", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "setCredentialInfo")) return ready;
    // Here the PIN is checked before anything else, so a refused PIN returns before the key index
    // is read.
    if (int pin = cardsteps::checkUserPin(*this, deviceId, password, "setCredentialInfo")) return pin;
    KeyIdInfo image;
    if (!getKeyPairInfo(deviceId, &image)) {
      logError("CCID setCredentialInfo: getKeyPairInfo failed");
      return -207;
    }
    // An id shorter than kIdLength is treated as not found and returns -204; it is never handed to
    // findInUse.
    const int slot = credentialIdLength >= static_cast<int>(cardobjects::kIdLength) ? image.findInUse(credentialId) : -1;
    if (slot < 0) {
      logError("CCID setCredentialInfo: credential not found");
      return -204;
    }
    uint8_t* entry = image.entry(static_cast<size_t>(slot));
    // The object id is always rewritten, while an empty label keeps the entry's current label.
    cardobjects::setKeyObjectId(entry, objectId, objectIdLength);
    if (!label.empty()) cardobjects::setKeyLabel(entry, label);
    // The whole image is written back: the one changed entry, with every other entry exactly as it
    // was read.
    if (!setKeyPairInfo(deviceId, image)) {
      logError("CCID setCredentialInfo: setKeyPairInfo failed");
      return -207;
    }
    return 0;
  });
}

// Frees a key entry by clearing its first byte and writing the index back after the user PIN
// check. No other card file is written by this method.
int PKCS11CCIDDeviceInterface::deleteCredential(const char* deviceId, const unsigned char* credentialId, int,
                                                std::string password) {
  secure::WipeOnExit wipePassword{&password};
  if (credentialId == nullptr) {
    logError("CCID deleteCredential: credentialId is null");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "deleteCredential", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "deleteCredential")) return ready;
    KeyIdInfo image;
    if (!getKeyPairInfo(deviceId, &image)) {
      logError("CCID deleteCredential: getKeyPairInfo failed");
      return -207;
    }
    // Only entries in use match, so deleting the same id twice returns -204 the second time.
    const int slot = image.findInUse(credentialId);
    if (slot < 0) {
      logError("CCID deleteCredential: credential not found");
      return -204;
    }
    image.entry(static_cast<size_t>(slot))[0] = 0;  // the rest of the entry stays
    // The change exists only in the local image until setKeyPairInfo, so a PIN failure here leaves
    // the card's index unchanged.
    if (int pin = cardsteps::checkUserPin(*this, deviceId, password, "deleteCredential", false)) return pin;
    if (!setKeyPairInfo(deviceId, image)) {
      logError("CCID deleteCredential: setKeyPairInfo failed");
      return -207;
    }
    return 0;
  });
}
