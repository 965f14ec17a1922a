#pragma once
// The one verdict rule of a failed password check (common/PasswordVerdict.h), read as what the
// providers answer for a check that the token never judged: a token that is not connected or could
// not be reached, a failed exchange, a failure on this computer. A wrong PIN keeps each entry's own
// answer; these failures are named for what they are, so that no caller reads them as a wrong PIN.
#include <string>

#include "common/PasswordVerdict.h"
#include "platform/wintypes/Ncrypt.h"

namespace provider {

SECURITY_STATUS unjudgedPinStatus(passwords::CheckFailure failure);

// The message the PIN prompt shows for such a failure.
std::string unjudgedPinMessage(passwords::CheckFailure failure);

}  // namespace provider
