#pragma once
// What a failed user-password check of the core library means for C_Login. Only the token's own
// verdict on the password may say "wrong PIN": a failure of the host, the connection or the token
// itself reported that way would make the user type the PIN again and spend tries for nothing.
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

enum class PasswordFailure {
  Refused,           // the token refused the password: the tries left tell incorrect from locked
  TokenOrTransport,  // the token or the way to it failed; the password was not judged
  HostSide,          // a step on this computer failed (its crypto, its clock against the token's)
};

PasswordFailure classifyPasswordFailure(int coreResult);

// The Cryptoki result of a failed check, logged with which of the three it was.
CK_RV loginFailure(int coreResult, int triesLeft);

}  // namespace p11
