#pragma once
// The one verdict rule of a failed password check (common/PasswordVerdict.h), read as the smart
// card answer to a failed PIN check. Only the token's verdict on the PIN answers "wrong PIN" or
// "blocked", with the tries the token reported; a token that is gone, a failed exchange or a
// failure on this computer answers the matching smart card error and reports no attempts, so that
// the caller neither asks for the PIN again nor shows a count that is a code.
#include "platform/wintypes/ScardErrors.h"

namespace minidriver {

struct PinCheckAnswer {
  DWORD status = SCARD_E_UNEXPECTED;
  bool reportsAttempts = false;  // only a verdict with a count the token gave
  DWORD attempts = 0;
};

// `blockedWhenNoTries`: CardAuthenticateEx answers a refusal with no tries left (or for want of
// tries) as "blocked";
// CardAuthenticatePin answers every refusal as a wrong PIN.
PinCheckAnswer answerFailedPinCheck(int coreResult, int reportedTries, bool blockedWhenNoTries);

}  // namespace minidriver
