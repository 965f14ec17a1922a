#pragma once
// How the core library's failures of a write to the token read as Cryptoki results.
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// The token answers 40 or 242 when its object store is full.
inline CK_RV tokenWriteFailure(int result) {
  return result == 40 || result == 242 ? CKR_DEVICE_MEMORY : CKR_FUNCTION_FAILED;
}

}  // namespace p11
