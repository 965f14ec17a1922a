#pragma once
// The CryptoAPI side's objects: a context bound at acquisition to one token and container, hash
// objects and key objects. Handles are numbers kept in registries (a freed, forged or foreign handle reads as
// NTE_BAD_UID). Enumeration positions live in the context under its own lock.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/SecureBuffer.h"
#include "platform/cng/Hash.h"
#include "platform/fork_gate.h"
#include "platform/lasterror/LastError.h"
#include "platform/wintypes/Wincrypt.h"
#include "provider/HandleRegistry.h"

namespace provider {

struct CspContext {
  std::string serial;
  void* instance = nullptr;
  std::string containerName;
  DWORD keysetType = 4096;
  std::vector<std::string> keyNames;
  std::mutex mutex;  // guards the two positions below
  DWORD nextAlgorithm = 0;  // the row CRYPT_NEXT delivers
  uint64_t nextContainer = 0;
};

struct CspHash {
  std::mutex mutex;
  int mechanism = 0;
  uint32_t hashSize = 0;
  // The digest state while the hashing is open: a few hundred bytes whatever the amount hashed,
  // copied as it stands by a duplicate.
  std::unique_ptr<platform::cng::Hasher> hasher;
  bool valueTaken = false;
  uint8_t hashValue[128] = {};
  uint32_t hashValueLength = 0;
  uint8_t signKeyId[16] = {};
  uint32_t signKeyIdLength = 0;
  uint32_t signKeyAlgorithm = 0;
};

// A key object: a key pair or AES key of the token named by its credential id, or host-held key
// material (an imported public key, a session key). The IV set through KP_IV belongs to the key.
struct CspKey {
  ~CspKey() {
    secure::wipe(sessionKey);
    secure::wipe(iv);
  }
  std::string serial;
  uint8_t credentialId[16] = {};
  ALG_ID algId = 0;
  uint32_t keyUsage = 0;  // 1 signing, 2 decryption, 3 both; 0 for host-held keys
  std::vector<uint8_t> objectId;
  std::string label;
  uint32_t bits = 0;
  bool ownCredential = false;
  std::vector<uint8_t> publicKey;  // token keys: as the core library holds it; imported: SubjectPublicKeyInfo
  std::vector<uint8_t> sessionKey;
  std::mutex mutex;  // guards iv
  std::vector<uint8_t> iv;
};

HandleRegistry<CspContext>& cspContexts();
HandleRegistry<CspHash>& cspHashes();
HandleRegistry<CspKey>& cspKeys();

// Session key types of the core library, kept in a session key's algId.
constexpr ALG_ID kSessionAes128 = 8;
constexpr ALG_ID kSessionAes256 = 10;
constexpr ALG_ID kSessionTripleDes = 11;

// Looks up the context and the key object a key entry point names; FALSE (with the last error
// set) when either is not one of ours.
BOOL findKey(HCRYPTPROV handle, HCRYPTKEY keyHandle, std::shared_ptr<CspContext>& context,
             std::shared_ptr<CspKey>& key);

// RSA decryption on the token with a key pair's key object and the token's recorded PIN; the core
// library's result (0 on success, `plain` then holding the plaintext).
int tokenDecrypt(const CspContext& context, const CspKey& key, const std::vector<uint8_t>& cipher,
                 std::vector<uint8_t>& plain);

// Makes sure an accepted PIN (or single sign-on) is recorded for the context's token, asking the
// user when needed; false with NTE_FAIL as the last error otherwise.
bool ensureCspPin(const CspContext& context);

// Finishes a hash object's digest once and keeps the value (the caller holds the hash's mutex).
bool takeHashValue(CspHash& hash);

// PP_USE_HARDWARE_RNG, shared by every context of the process.
std::atomic<bool>& useHardwareRng();

// Sets the thread's last error and answers FALSE.
inline BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}
inline BOOL failWith(LONG error) { return failWith(static_cast<DWORD>(error)); }

// The buffer rule of every parameter: no buffer gives TRUE and the length; a short buffer FALSE
// with ERROR_MORE_DATA and the length; otherwise the value is written.
inline BOOL answerParameter(const void* value, DWORD size, BYTE* data, DWORD* length) {
  DWORD room = *length;
  *length = size;
  if (!data) return TRUE;
  if (room < size) return failWith(ERROR_MORE_DATA);
  if (size) std::memcpy(data, value, size);
  return TRUE;
}

// The body runs inside the library's fork gate (platform/fork_gate.h), and calls into the core
// library outside it, as a key storage entry does (KspCommon.h).
template <class Body>
BOOL guardedCsp(Body body) noexcept {
  platform::fork_gate::Entry inside;
  try {
    return body();
  } catch (...) {
    return failWith(static_cast<DWORD>(0x8009000Eu));  // NTE_NO_MEMORY
  }
}

}  // namespace provider
