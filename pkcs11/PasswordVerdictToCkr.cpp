/*
 * Maps a failed core password check to a Cryptoki result through passwords::classifyCheckFailure.
 * A refusal or a lock becomes CKR_PIN_INCORRECT or CKR_PIN_LOCKED, depending on the tries count
 * from triesAfter. A missing or unreachable token, or a failed exchange with it, becomes
 * CKR_DEVICE_ERROR. A clock mismatch or a host-side failure falls through to CKR_FUNCTION_FAILED.
 */
#include "pkcs11/PasswordVerdictToCkr.h"

#include <string>

#include "common/Logging.h"
#include "common/PasswordVerdict.h"

namespace p11 {

CK_RV loginFailure(int coreResult, int triesLeft) {
  using passwords::CheckFailure;
  const CheckFailure failure = passwords::classifyCheckFailure(coreResult);
  switch (failure) {
    case CheckFailure::Refused:
    case CheckFailure::Locked: {
      // A value that is no count of tries (a result code passed through) does not lock the PIN.
      const int tries = passwords::triesAfter(failure, triesLeft);
      logError("Token password validation failed, retry count : " + std::to_string(tries));
      return tries != 0 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
    }
    case CheckFailure::TokenMissing:
    case CheckFailure::Unreachable:
    case CheckFailure::Exchange:
      logError("Token password validation failed in the token or its connection, the password was not judged : " +
               std::to_string(coreResult));
      return CKR_DEVICE_ERROR;
    case CheckFailure::ClockMismatch:
    case CheckFailure::HostSide:
      break;
  }
  logError("Token password validation failed on this computer, the password was not judged : " +
           std::to_string(coreResult));
  return CKR_FUNCTION_FAILED;
}

}  // namespace p11
