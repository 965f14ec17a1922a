/*
 * Turns a failed core password check into a smart card answer. The core result is classified
 * first. A verdict by the token becomes wrong PIN or blocked, carrying the tries the token
 * reported. Every other failure maps to a fixed smart card error with no attempt count.
 */
#include "minidriver/PasswordVerdictToScard.h"

#include "common/PasswordVerdict.h"

namespace minidriver {

namespace {

// A negative count from triesAfter means no count is known, so attempts stays 0 and
// reportsAttempts false. Example: blockedWhenNoTries true with 0 tries gives SCARD_W_CHV_BLOCKED.
PinCheckAnswer verdictAnswer(passwords::CheckFailure verdict, int reportedTries, bool blockedWhenNoTries) {
  PinCheckAnswer answer;
  const int tries = passwords::triesAfter(verdict, reportedTries);
  answer.status = blockedWhenNoTries && tries == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
  answer.reportsAttempts = tries >= 0;
  answer.attempts = tries >= 0 ? static_cast<DWORD>(tries) : 0;
  return answer;
}

DWORD statusOfFailure(passwords::CheckFailure failure) {
  using passwords::CheckFailure;
  switch (failure) {
    case CheckFailure::TokenMissing: return SCARD_E_NO_SMARTCARD;
    case CheckFailure::Unreachable: return SCARD_W_REMOVED_CARD;
    case CheckFailure::Exchange: return SCARD_E_COMM_DATA_LOST;
    case CheckFailure::Refused:
    case CheckFailure::Locked:
    case CheckFailure::ClockMismatch:
    case CheckFailure::HostSide: break;
  }
  return SCARD_E_UNEXPECTED;
}

}  // namespace

PinCheckAnswer answerFailedPinCheck(int coreResult, int reportedTries, bool blockedWhenNoTries) {
  const passwords::CheckFailure failure = passwords::classifyCheckFailure(coreResult);
  if (passwords::isVerdict(failure)) return verdictAnswer(failure, reportedTries, blockedWhenNoTries);
  PinCheckAnswer answer;
  answer.status = statusOfFailure(failure);
  return answer;
}

}  // namespace minidriver
