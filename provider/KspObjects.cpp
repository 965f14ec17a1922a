/*
 * Holds the process-wide provider and key registries and the two helpers that copy key fields.
 * snapshotKey copies a live key under its mutex so an operation can then run without the lock.
 * fillKeyFromPair writes a token key pair into a key record and takes no lock, so the caller must
 * hold the record exclusively.
 */
#include "provider/KspObjects.h"

#include <cstring>

namespace provider {

HandleRegistry<KspProvider>& providers() {
  // Allocated and never deleted, so entries called late in process exit still reach a live
  // registry.
  static auto* registry = new HandleRegistry<KspProvider>();
  return *registry;
}

HandleRegistry<KspKey>& keys() {
  static auto* registry = new HandleRegistry<KspKey>();
  return *registry;
}

void snapshotKey(const KspKey& key, KeySnapshot& out) {
  std::lock_guard<std::mutex> hold(key.mutex);
  out.serial = key.serial;
  std::memcpy(out.credentialId, key.credentialId, sizeof out.credentialId);
  out.algorithm = key.algorithm;
  out.keyUsage = key.keyUsage;
  out.publicKey = key.publicKey;
  out.publicExponent = key.publicExponent;
  out.objectId = key.objectId;
  out.label = key.label;
  out.bits = key.bits;
  out.ownCredential = key.ownCredential;
  out.finalized = key.finalized;
  // Host key bytes are copied into the snapshot, whose destructor wipes them again.
  out.symmetricKey = key.symmetricKey;
  out.ecbMode = key.ecbMode;
  out.iv = key.iv;
}

void fillKeyFromPair(KspKey& key, const VelqorKeyPair& pair, const std::string& serial) {
  key.serial = serial;
  std::memcpy(key.credentialId, pair.credentialId, sizeof key.credentialId);
  key.algorithm = pair.algorithm;
  key.keyUsage = pair.keyUsage;
  size_t publicLength = std::min<size_t>(pair.publicKeyLength, sizeof pair.publicKey);
  key.publicKey.assign(pair.publicKey, pair.publicKey + publicLength);
  size_t objectLength = std::min<size_t>(pair.objectIdLength, sizeof pair.objectId);
  key.objectId.assign(pair.objectId, pair.objectId + objectLength);
  key.label.assign(pair.label, strnlen(pair.label, sizeof pair.label));
  // Bits are derived from the algorithm code, not from the public key bytes. publicExponent is
  // left untouched, which later export reads as 65537 when it is empty.
  key.bits = keyBitsForAlgorithm(static_cast<int32_t>(pair.algorithm));
  key.ownCredential = pair.ownCredential;
  key.finalized = true;
}

}  // namespace provider
