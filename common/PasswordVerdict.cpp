#include "common/PasswordVerdict.h"

#include <algorithm>
#include <iterator>

namespace passwords {

namespace {

// The token's clock and this computer's differ too much: the token did not look at the password.
constexpr int kClockMismatch = 48;

// "No device interface or token not found", and "no such token".
constexpr int kTokenMissingCodes[] = {-1, -106};
// The HID device or the card connection cannot be opened, or a lost card could not be reconnected.
constexpr int kUnreachableCodes[] = {-101};

// Codes of host-side steps: hashing, AES, random numbers, RSA and EC work, the session key
// agreement, certificate and PFX reading.
constexpr int kHostSideCodes[] = {-3, -2, 4, 5, 7, 8, 11, 12, 13, 14, 17, 21, 22, 23, 24, 26, 27};

// A token counts its tries in one byte.
constexpr int kMostTries = 255;

template <size_t N>
bool isOneOf(int code, const int (&codes)[N]) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

CheckFailure classifyCheckFailure(int coreResult) {
  if (coreResult == kCardPasswordRefused || coreResult == kUsbPasswordRefused) return CheckFailure::Refused;
  if (coreResult == kUsbPasswordLocked) return CheckFailure::Locked;
  if (coreResult == kClockMismatch) return CheckFailure::ClockMismatch;
  if (isOneOf(coreResult, kTokenMissingCodes)) return CheckFailure::TokenMissing;
  if (isOneOf(coreResult, kUnreachableCodes)) return CheckFailure::Unreachable;
  if (isOneOf(coreResult, kHostSideCodes)) return CheckFailure::HostSide;
  // Every other code is the library's own refusal, a transport failure or the token failing the
  // request for a reason other than the password: none of them judged it.
  return CheckFailure::Exchange;
}

int triesOf(int reportedTries) { return reportedTries >= 0 && reportedTries <= kMostTries ? reportedTries : -1; }

int triesAfter(CheckFailure verdict, int reportedTries) {
  return verdict == CheckFailure::Locked ? 0 : triesOf(reportedTries);
}

const char* describe(CheckFailure failure) {
  switch (failure) {
    case CheckFailure::Refused: return "the token refused the password";
    case CheckFailure::Locked: return "the token refused the password, no tries are left";
    case CheckFailure::TokenMissing: return "the token is not connected";
    case CheckFailure::Unreachable: return "the token could not be reached";
    case CheckFailure::Exchange: return "the exchange with the token failed";
    case CheckFailure::ClockMismatch: return "the token's time and this computer's differ";
    case CheckFailure::HostSide: break;
  }
  return "a step on this computer failed";
}

}  // namespace passwords
