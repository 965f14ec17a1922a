#pragma once
// The one verdict rule of a failed password check (common/PasswordVerdict.h), read as the Cryptoki
// results of C_Login.
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// The Cryptoki result of a failed check, logged with what failed.
CK_RV loginFailure(int coreResult, int triesLeft);

}  // namespace p11
