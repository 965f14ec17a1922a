#pragma once
// The CryptoAPI side's objects: a context bound at acquisition to one token and container, and
// hash objects. Handles are numbers kept in registries (a freed, forged or foreign handle reads as
// NTE_BAD_UID). Enumeration positions live in the context under its own lock.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
  ~CspHash();
  std::mutex mutex;
  int mechanism = 0;
  uint32_t hashSize = 0;
  void* coreHash = nullptr;  // the core library's state while the hashing is open
  bool valueTaken = false;
  uint8_t hashValue[128] = {};
  uint32_t hashValueLength = 0;
  std::vector<uint8_t> hashedData;  // replayed into a duplicate
  uint8_t signKeyId[16] = {};
  uint32_t signKeyIdLength = 0;
  uint32_t signKeyAlgorithm = 0;
};

HandleRegistry<CspContext>& cspContexts();
HandleRegistry<CspHash>& cspHashes();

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

// Releases an open hashing state of the core library (its digest goes to scratch).
void dropCoreHash(void*& coreHash);

template <class Body>
BOOL guardedCsp(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failWith(static_cast<DWORD>(0x8009000Eu));  // NTE_NO_MEMORY
  }
}

}  // namespace provider
