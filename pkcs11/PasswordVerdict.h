#pragma once
// What a failed user-password check of the core library means for C_Login: the shared verdict
// rules (common/PasswordVerdict.h) read as Cryptoki results.
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// The Cryptoki result of a failed check, logged with what failed.
CK_RV loginFailure(int coreResult, int triesLeft);

}  // namespace p11
