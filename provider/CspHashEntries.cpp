// CryptoAPI hash objects, hashed on the host. A hash keeps only its digest state, so memory does
// not grow with the data and no hashed bytes stay behind; a duplicate copies the state as it
// stands, so both copies go on from there and finish correctly.
#include <cstdio>
#include <cstring>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "provider/CspEntries.h"
#include "provider/CspObjects.h"
#include "provider/KspCommon.h"

namespace provider {

// The registry is allocated on first use and never deleted, so it is not torn down by static
// destruction while other code may still look hashes up.
HandleRegistry<CspHash>& cspHashes() {
  static auto* registry = new HandleRegistry<CspHash>();
  return *registry;
}

namespace {

// Looks up the context and the hash object a hash entry point names; FALSE (with the last error
// set) when either is not one of ours.
BOOL findHash(HCRYPTPROV handle, HCRYPTHASH hashHandle, std::shared_ptr<CspContext>& context,
              std::shared_ptr<CspHash>& hash) {
  // The context is checked first, so a bad context reports NTE_BAD_UID even if the hash handle is
  // also bad. A zero hash handle gives NTE_BAD_HASH, while a nonzero unknown one gives
  // NTE_BAD_UID. Nothing ties the hash to the context it was created under.
  context = cspContexts().find(handle);
  if (!context) return failWith(NTE_BAD_UID);
  if (!hashHandle) return failWith(NTE_BAD_HASH);
  hash = cspHashes().find(hashHandle);
  if (!hash) return failWith(NTE_BAD_UID);
  return TRUE;
}

using platform::cng::HashAlgorithm;

// mechanism is the number stored in CspHash::mechanism and mapped back by rowOfMechanism. size is
// the digest length in bytes that HP_HASHSIZE reports. text is only logged.
struct HashRow {
  ALG_ID id;
  int mechanism;
  uint32_t size;
  const char* text;
  HashAlgorithm algorithm;
};

// CPCreateHash accepts exactly these four ALG_IDs. For example, CALG_SHA_256 gives a 32-byte
// digest.
const HashRow kHashRows[] = {
    {CALG_SHA1, 2, 20, "Crete hash algorithm sha1", HashAlgorithm::Sha1},
    {CALG_SHA_256, 3, 32, "Crete hash algorithm 256", HashAlgorithm::Sha256},
    {CALG_SHA_384, 4, 48, "Crete hash algorithm 384", HashAlgorithm::Sha384},
    {CALG_SHA_512, 5, 64, "Crete hash algorithm 512", HashAlgorithm::Sha512},
};

// A null result makes CPGetHashParam fail with NTE_BAD_ALGID. Only a hash whose mechanism was
// never set from this table can get here.
const HashRow* rowOfMechanism(int mechanism) {
  for (const HashRow& row : kHashRows) {
    if (row.mechanism == mechanism) return &row;
  }
  return nullptr;
}

// Used only for the duplicate log line: the handle is printed in uppercase hex without a prefix,
// so 0x1A2B becomes "1A2B".
std::string hexHandle(uintptr_t handle) {
  char text[32];
  std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(handle));
  return text;
}

}  // namespace

// Finishes the digest at most once. The first successful call stores it in hashValue and sets
// valueTaken, and later calls return true without touching it. With no hasher and no value, for
// example after a failed finish, it returns false.
bool takeHashValue(CspHash& hash) {
  if (hash.valueTaken) return true;
  if (!hash.hasher) return false;
  // The state is spent whatever the result, as a finished digest is.
  std::unique_ptr<platform::cng::Hasher> hasher = std::move(hash.hasher);
  // The digest must fit the fixed hashValue array before finish writes into it.
  if (hasher->digestLength() > sizeof hash.hashValue || !hasher->finish(hash.hashValue, sizeof hash.hashValue)) {
    return false;
  }
  hash.hashValueLength = static_cast<uint32_t>(hasher->digestLength());
  hash.valueTaken = true;
  return true;
}

// Flags must be zero. The object is registered only after its host hasher is created, so a failed
// creation leaves no handle behind.
BOOL CPCreateHash(HCRYPTPROV handle, ALG_ID algorithm, HCRYPTKEY, DWORD flags, HCRYPTHASH* out) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPCreateHash");
    if (!out || !handle) return failWith(ERROR_INVALID_PARAMETER);
    if (flags != 0) return failWith(NTE_BAD_FLAGS);
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) return failWith(NTE_BAD_UID);
    logDebug("Crete hash algorithm input : " + std::to_string(algorithm));
    const HashRow* chosen = nullptr;
    // The ALG_IDs in the table are distinct, so at most one row matches.
    for (const HashRow& row : kHashRows) {
      if (row.id == algorithm) chosen = &row;
    }
    if (!chosen) {
      logDebug("Crete hash algorithm defaukt");
      return failWith(NTE_BAD_ALGID);
    }
    logDebug(chosen->text);
    auto hash = std::make_shared<CspHash>();
    hash->mechanism = chosen->mechanism;
    hash->hashSize = chosen->size;
    logDebug("Crete hash algorithm : " + std::to_string(hash->mechanism));
    hash->hasher = platform::cng::Hasher::create(chosen->algorithm);
    // On this path *out is never written.
    if (!hash->hasher) return failWith(NTE_FAIL);
    *out = cspHashes().add(hash);
    return TRUE;
  });
}

// Flags are ignored. A null data pointer is accepted only with zero length. Once the value has
// been read or set, further data is refused with NTE_BAD_HASH_STATE.
BOOL CPHashData(HCRYPTPROV handle, HCRYPTHASH hashHandle, const BYTE* data, DWORD length, DWORD) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPHashData");
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspHash> hash;
    if (!findHash(handle, hashHandle, context, hash)) return FALSE;
    if (!data && length != 0) return failWith(ERROR_INVALID_PARAMETER);
    // The lock serialises updates and reads on the same hash. The shared_ptr keeps the object
    // alive even if CPDestroyHash removes its handle meanwhile.
    std::lock_guard<std::mutex> hold(hash->mutex);
    if (hash->valueTaken || !hash->hasher) return failWith(NTE_BAD_HASH_STATE);
    if (!hash->hasher->update(data, length)) return failWith(NTE_FAIL);
    return TRUE;
  });
}

BOOL CPGetHashParam(HCRYPTPROV handle, HCRYPTHASH hashHandle, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPGetHashParam");
    if (!handle || !hashHandle || !length) return failWith(ERROR_INVALID_PARAMETER);
    if (flags != 0) return failWith(NTE_BAD_FLAGS);
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspHash> hash;
    if (!findHash(handle, hashHandle, context, hash)) return FALSE;
    std::lock_guard<std::mutex> hold(hash->mutex);
    logDebug("CPGetHashParam dwParam : " + std::to_string(param));
    logDebug("CPGetHashParam mechanism : " + std::to_string(hash->mechanism));
    const HashRow* row = rowOfMechanism(hash->mechanism);
    if (!row) return failWith(NTE_BAD_ALGID);
    // For the DWORD parameters, answer passes the size-query and copy rules on to answerParameter.
    auto answer = [&](const void* value, DWORD size) { return answerParameter(value, size, data, length); };
    switch (param) {
      case HP_ALGID: {
        DWORD id = row->id;
        BOOL result = answer(&id, 4);
        if (result && data) logDebug("Get hash param success");
        return result;
      }
      case HP_HASHSIZE: {
        DWORD size = row->size;
        if (data) logDebug("Get hash param hashSize : " + std::to_string(size));
        return answer(&size, 4);
      }
      // A size query with null data reports the length without finishing the digest, so the caller
      // can still hash more data afterwards. Before the first read this is the row size, for
      // example 20 for SHA-1.
      case HP_HASHVAL:
        if (!data) {
          *length = hash->valueTaken ? hash->hashValueLength : row->size;
          return TRUE;
        }
        // The first real read finishes the hash. Later reads return the same bytes, and hashing
        // more fails.
        if (!takeHashValue(*hash)) return failWith(NTE_FAIL);
        return answer(hash->hashValue, hash->hashValueLength);
      default: return failWith(NTE_BAD_TYPE);  // HP_HMAC_INFO too: no HMAC is offered
    }
  });
}

// Only HP_HASHVAL is accepted. It takes hashSize bytes from data, for example 32 for SHA-256, so
// the caller must supply at least that many.
BOOL CPSetHashParam(HCRYPTPROV handle, HCRYPTHASH hashHandle, DWORD param, const BYTE* data, DWORD flags) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPSetHashParam");
    if (!handle || !hashHandle || !data) return failWith(ERROR_INVALID_PARAMETER);
    if (flags != 0) return failWith(NTE_BAD_FLAGS);
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspHash> hash;
    if (!findHash(handle, hashHandle, context, hash)) return FALSE;
    logDebug("Set hash param dwParam : " + std::to_string(param));
    logDebug("Set hash param dwFlags : 0");
    std::lock_guard<std::mutex> hold(hash->mutex);
    if (param == HP_HASHVAL) {
      // Dropping the hasher first makes the set value final, so CPHashData on this hash fails from
      // here on.
      hash->hasher.reset();
      std::memcpy(hash->hashValue, data, hash->hashSize);
      hash->hashValueLength = hash->hashSize;
      hash->valueTaken = true;
      return TRUE;
    }
    // HP_HMAC_INFO included: a plain hash must not pass for an HMAC.
    return failWith(NTE_BAD_TYPE);
  });
}

// Copies the whole state under the original's lock, including any finished value and its
// signing-key fields. reserved is ignored. If the hasher cannot be duplicated, the copy is
// discarded before it is registered.
BOOL CPDuplicateHash(HCRYPTPROV handle, HCRYPTHASH source, DWORD*, DWORD flags, HCRYPTHASH* out) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPDuplicateHash");
    if (!out || !handle || !source) return failWith(ERROR_INVALID_PARAMETER);
    if (flags != 0) return failWith(NTE_BAD_FLAGS);
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) return failWith(NTE_BAD_UID);
    std::shared_ptr<CspHash> original = cspHashes().find(source);
    if (!original) return failWith(NTE_BAD_UID);
    auto copy = std::make_shared<CspHash>();
    // Only the original needs locking, because the copy is not yet reachable through any handle.
    std::lock_guard<std::mutex> hold(original->mutex);
    copy->mechanism = original->mechanism;
    copy->hashSize = original->hashSize;
    copy->valueTaken = original->valueTaken;
    std::memcpy(copy->hashValue, original->hashValue, sizeof copy->hashValue);
    copy->hashValueLength = original->hashValueLength;
    std::memcpy(copy->signKeyId, original->signKeyId, sizeof copy->signKeyId);
    copy->signKeyIdLength = original->signKeyIdLength;
    copy->signKeyAlgorithm = original->signKeyAlgorithm;
    if (original->hasher) {
      copy->hasher = original->hasher->duplicate();
      if (!copy->hasher) return failWith(NTE_FAIL);
    }
    *out = cspHashes().add(copy);
    logDebug("CPDuplicateHash - source: 0x" + hexHandle(source) + " duplicate: 0x" + hexHandle(*out));
    return TRUE;
  });
}

// Only the registry entry is removed. Calls already holding the shared_ptr finish on the object
// before it is freed.
BOOL CPDestroyHash(HCRYPTPROV handle, HCRYPTHASH hashHandle) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPDestroyHash");
    if (!cspContexts().find(handle)) return failWith(NTE_BAD_UID);
    if (!hashHandle) return failWith(NTE_BAD_HASH);
    if (!cspHashes().remove(hashHandle)) return failWith(NTE_BAD_UID);
    return TRUE;
  });
}

// Always fails, and it sets the last error directly without going through guardedCsp.
BOOL CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
  logDebug("CPHashSessionKey");
  return failWith(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace provider
