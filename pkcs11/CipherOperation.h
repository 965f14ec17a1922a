#pragma once
// What C_EncryptInit and C_DecryptInit share: the mechanism and key checks, and the operation code
// they leave (codes 9 and 10 when a digest was running, which nothing but C_FindObjectsInit or
// closing the session ends).
#include "pkcs11/Session.h"

namespace p11 {

struct CipherStart {
  const char* invalidHandleText;  // logged with the handle when no key pair answers to it
  bool publicKeyAccepted;         // encryption takes either half of the pair, decryption the private one
  Operation operation;
  Operation afterDigest;
};

CK_RV startCipher(Session& session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, const CipherStart& start,
                  void* instance);

}  // namespace p11
