#include "pkcs11/PasswordVerdict.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "common/Logging.h"

namespace p11 {

namespace {

// The card path's answer to a PIN the chip refused (also once no tries are left).
constexpr int kCardPinRefused = -202;

// Codes of host-side steps: hashing, AES, random numbers, RSA and EC work, the session key
// agreement, certificate and PFX reading; 48 is this computer's clock against the token's.
constexpr int kHostSideCodes[] = {-3, -2, 4, 5, 7, 8, 11, 12, 13, 14, 17, 21, 22, 23, 24, 26, 27, 48};

// Positive codes with a meaning other than a verdict on the password: storage full, single sign-on
// expired, the answer's signature refused, the request not decrypted by the token, a resend asked
// for again after the one resend.
constexpr int kTokenStateCodes[] = {40, 49, 66, 68, 69, 242, 256};

bool isOneOf(int code, const int* first, const int* last) { return std::find(first, last, code) != last; }

}  // namespace

PasswordFailure classifyPasswordFailure(int coreResult) {
  if (coreResult == kCardPinRefused) return PasswordFailure::Refused;
  if (isOneOf(coreResult, std::begin(kHostSideCodes), std::end(kHostSideCodes))) return PasswordFailure::HostSide;
  // Every other negative code is the library's own refusal or a transport failure.
  if (coreResult < 0) return PasswordFailure::TokenOrTransport;
  if (isOneOf(coreResult, std::begin(kTokenStateCodes), std::end(kTokenStateCodes)))
    return PasswordFailure::TokenOrTransport;
  // The USB token answers a wrong password with its own response code, passed up unchanged.
  return PasswordFailure::Refused;
}

CK_RV loginFailure(int coreResult, int triesLeft) {
  switch (classifyPasswordFailure(coreResult)) {
    case PasswordFailure::Refused:
      logError("Token password validation failed, retry count : " + std::to_string(triesLeft));
      return triesLeft != 0 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
    case PasswordFailure::TokenOrTransport:
      logError("Token password validation failed in the token or its connection, the password was not judged : " +
               std::to_string(coreResult));
      return CKR_DEVICE_ERROR;
    case PasswordFailure::HostSide:
      break;
  }
  logError("Token password validation failed on this computer, the password was not judged : " +
           std::to_string(coreResult));
  return CKR_FUNCTION_FAILED;
}

}  // namespace p11
