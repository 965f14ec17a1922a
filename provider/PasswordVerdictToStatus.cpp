/*
 * Turns a password-check failure that the token never judged into the status code and the prompt
 * text the provider reports for it.
 */
#include "provider/PasswordVerdictToStatus.h"

#include "platform/wintypes/ScardErrors.h"

namespace provider {

SECURITY_STATUS unjudgedPinStatus(passwords::CheckFailure failure) {
  using passwords::CheckFailure;
  switch (failure) {
    case CheckFailure::TokenMissing: return NTE_DEVICE_NOT_FOUND;
    case CheckFailure::Unreachable: return static_cast<SECURITY_STATUS>(SCARD_W_REMOVED_CARD);
    case CheckFailure::Exchange: return static_cast<SECURITY_STATUS>(SCARD_E_COMM_DATA_LOST);
    case CheckFailure::HostSide: return NTE_INTERNAL_ERROR;
    case CheckFailure::Refused:
    case CheckFailure::Locked:
    // Refused, Locked and ClockMismatch have no status of their own here and leave the switch for
    // the generic NTE_FAIL below.
    case CheckFailure::ClockMismatch: break;
  }
  return NTE_FAIL;
}

std::string unjudgedPinMessage(passwords::CheckFailure failure) {
  using passwords::CheckFailure;
  switch (failure) {
    case CheckFailure::TokenMissing: return "Token not found, connect the token and try again";
    case CheckFailure::Unreachable: return "Token could not be reached, check that it is connected";
    case CheckFailure::Exchange: return "Communication with the token failed, the PIN was not checked";
    case CheckFailure::Refused:
    case CheckFailure::Locked:
    case CheckFailure::ClockMismatch:
    // HostSide has a status of its own but shares the generic message below with the token's own
    // verdicts.
    case CheckFailure::HostSide: break;
  }
  return "The PIN could not be checked on this computer";
}

}  // namespace provider
