// The key index operations: list the in-use key entries, describe one with its public key,
// change an entry's label or object id, free an entry.
#include "card/CardObjectFiles.h"
#include "card/CardObjectSteps.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"

using cardobjects::KeyEntry;
using cardobjects::KeyIdInfo;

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
    cardobjects::fillKeyPair(entry->data(), *keyPair);
    Bytes publicKey;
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
