#pragma once
// One open Cryptoki session: the token it belongs to and the one operation it may have active.
// Its own lock is held for the whole of an entry point that works on it; `loggedIn` alone belongs
// to the module lock, since a login on one session changes every session of that token.
#include <mutex>
#include <string>

#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/PendingBytes.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

enum class Operation : int {
  None = 0,
  Find = 1,
  Encrypt = 2,
  Decrypt = 3,
  Digest = 4,
  Sign = 5,
  Verify = 7,
  EncryptAfterDigest = 9,
  DecryptAfterDigest = 10,
};

struct Session {
  Session(CK_SESSION_HANDLE handle, CK_SLOT_ID slot, const TokenInfo& info, bool rw)
      : handle(handle), slotId(slot), token(info), deviceId(info.serialNumber), readWrite(rw) {}

  std::mutex lock;  // kept across core calls: taken with platform::HeldAcrossCoreCalls
  bool closed = false;  // set under `lock` when the session leaves the session map

  const CK_SESSION_HANDLE handle;
  const CK_SLOT_ID slotId;
  const TokenInfo token;
  const std::string deviceId;
  const bool readWrite;
  bool loggedIn = false;  // guarded by the module lock

  Operation operation = Operation::None;
  std::vector<CK_OBJECT_HANDLE> found;  // the search's result, fixed at C_FindObjectsInit
  size_t findPosition = 0;
  VelqorKeyPair operationKey;
  CK_MECHANISM_TYPE mechanism = 0;
  PendingBytes result;      // the computed output waiting to be fetched
  PendingBytes data;        // collected raw data, or the hash of a multi-part operation
  void* hashState = nullptr;  // owned by the core library until velqor_finalHash

  CK_STATE state(bool userLoggedIn) const {
    if (readWrite) return userLoggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    return userLoggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
};

}  // namespace p11
