#pragma once
// The key storage provider's objects. A provider is bound to the token that was first at open and
// never switches; a key keeps the serial of its own token, so operations on keys of two tokens
// through one provider each reach their own token. Keys are changed through their properties from
// any thread, so each key guards its mutable fields with its own mutex.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/SecureBuffer.h"
#include "provider/HandleRegistry.h"
#include "provider/KeyEncoding.h"
#include "provider/PinState.h"
#include "transport/TokenObjectRecords.h"

namespace provider {

struct KspProvider {
  std::string serial;
  void* instance = nullptr;  // the core library's default handler
};

struct KspKey {
  ~KspKey() { secure::wipe(symmetricKey); }

  mutable std::mutex mutex;
  std::string serial;
  uint8_t credentialId[16] = {};
  uint32_t algorithm = 0;  // 1-4 RSA, 5-7 EC, 8/10/11 symmetric key types, 0 RSA not yet generated
  uint32_t keyUsage = 0;   // 1 signing, 2 decryption, 3 both
  Bytes publicKey;         // as the token gives it (raw modulus or SubjectPublicKeyInfo)
  Bytes publicExponent;    // kept for imported public keys; empty means 65537
  Bytes objectId;
  std::string label;
  uint32_t bits = 0;
  bool ownCredential = false;
  bool finalized = false;
  Bytes symmetricKey;  // host-held key bytes of an imported encrypted key
  bool ecbMode = false;
  Bytes iv;  // this key's initialisation vector
};

HandleRegistry<KspProvider>& providers();
HandleRegistry<KspKey>& keys();

// A key's fields copied under its lock, for an operation that then runs without it.
struct KeySnapshot {
  std::string serial;
  uint8_t credentialId[16] = {};
  uint32_t algorithm = 0;
  uint32_t keyUsage = 0;
  Bytes publicKey;
  Bytes publicExponent;
  Bytes objectId;
  std::string label;
  uint32_t bits = 0;
  bool ownCredential = false;
  bool finalized = false;
  Bytes symmetricKey;
  bool ecbMode = false;
  Bytes iv;
  ~KeySnapshot() { secure::wipe(symmetricKey); }
  bool symmetric() const { return !symmetricKey.empty(); }
};
void snapshotKey(const KspKey& key, KeySnapshot& out);

// Fills a key from a token key pair.
void fillKeyFromPair(KspKey& key, const VelqorKeyPair& pair, const std::string& serial);

}  // namespace provider
