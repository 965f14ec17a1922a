/*
 * Runs the PIN check for a token: single sign-on first, else a dialog loop that sends each typed
 * PIN to the core library and decides from its answer whether to ask again. askPinSerialised and
 * showMessageSerialised carry all dialog traffic, and pinStates() holds the shared per-token
 * record. promptForPin clears the token's recorded PIN before asking, and ensureKspPin records the
 * accepted PIN afterwards. A token verdict shows a message with the tries left; a failure the
 * token never judged ends the flow as NotChecked.
 */
#include "provider/PinFlows.h"

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "provider/PasswordVerdictToStatus.h"
#include "provider/PinPrompt.h"

using platform::inCore;

namespace provider {

namespace {
// Passed as the role argument of every velqor_validatePassword call in this file.
constexpr int kUserRole = 1;
// A core result equal to this selects the time-mismatch text in pinFailureMessage.
constexpr int kTimeMismatch = 48;

void logCancel(PinCaller caller) {
  logDebug(caller == PinCaller::KeyStorage ? "KSP: User cancelled password dialog" : "User cancelled password dialog");
}
}  // namespace

bool singleSignOnInForce(const std::string& serial, void* instance) {
  TokenInfo info = inCore(velqor_getTokenInfo, serial.c_str(), instance);
  // An empty serial in the returned info is read as no answer from the token, so single sign-on is
  // off.
  return !info.serialNumber.empty() && info.singleSignOnEnabled == 1 && info.singleSignOnActive == 1;
}

std::string pinFailureMessage(int result, int attemptsLeft, PinCaller caller) {
  if (result == kTimeMismatch) {
    return caller == PinCaller::KeyStorage ? "System time mismatch, Kindly login to Token Manager"
                                           : "System time mismatch, Kidly login to Token Manager";
  }
  // A negative count shows no number. For example, 2 gives "Invalid user pin. Remaining
  // attempts(2)", and 0 falls through to the locked text.
  if (attemptsLeft < 0) return "Invalid user pin";
  if (attemptsLeft != 0) return "Invalid user pin. Remaining attempts(" + std::to_string(attemptsLeft) + ")";
  return "User pin locked, re-initialise device";
}

namespace {

// What the flow does after a failed check: ask again, or end with `result`.
struct AfterFailure {
  bool askAgain = false;
  PinResult result;
};

// Only the token's verdict shows a count and may ask again; a time mismatch asks again while tries
// are left, as the user may set the clock meanwhile; what the token never judged ends the flow.
AfterFailure answerFailure(int result, int attemptsLeft, PinCaller caller) {
  const passwords::CheckFailure failure = passwords::classifyCheckFailure(result);
  AfterFailure after;
  // When triesAfter gives 0, askAgain stays false and the default result is Failed, so a locked
  // PIN ends the loop as Failed.
  if (passwords::isVerdict(failure) || failure == passwords::CheckFailure::ClockMismatch) {
    const int tries = passwords::triesAfter(failure, attemptsLeft);
    showMessageSerialised(pinFailureMessage(result, tries, caller));
    after.askAgain = tries != 0;
    return after;
  }
  logError("Password not checked, " + std::string(passwords::describe(failure)) + " : " + std::to_string(result));
  showMessageSerialised(unjudgedPinMessage(failure));
  // The failure kind travels with NotChecked so callers can pick unjudgedPinStatus for it.
  after.result = PinOutcome::NotChecked;
  after.result.failure = failure;
  return after;
}

}  // namespace

PinResult promptForPin(const std::string& serial, void* instance, bool silent, PinCaller caller, PinText& pin) {
  // Under single sign-on no dialog is shown, and the caller's pin is emptied so that Accepted
  // carries no PIN.
  if (singleSignOnInForce(serial, instance)) {
    pin = PinText();
    return PinOutcome::Accepted;
  }
  // Clearing first means a refused or cancelled prompt leaves the token unvalidated instead of
  // keeping an older accepted PIN.
  pinStates().clearCachedPin(serial);
  if (silent) return PinOutcome::Silent;
  PinText typed = askPinSerialised();
  while (true) {
    // askPin returns empty on cancel, on close or when no dialog could be shown; each of these
    // ends the flow as Failed.
    if (typed.empty()) {
      logCancel(caller);
      return PinOutcome::Failed;
    }
    // The length is checked before the core call, so an overlong PIN never reaches the token.
    if (typed.text().size() > kMaxPinLength) return PinOutcome::TooLong;
    int attemptsLeft = 0;
    int result = inCore(velqor_validatePassword, serial.c_str(), typed.c_str(), kUserRole, &attemptsLeft, instance);
    if (result == 0) {
      pin = std::move(typed);
      return PinOutcome::Accepted;
    }
    AfterFailure after = answerFailure(result, attemptsLeft, caller);
    if (!after.askAgain) return after.result;
    typed = askPinSerialised();
  }
}

PinResult ensureKspPin(const std::string& serial, void* instance, bool silent) {
  PinStates& states = pinStates();
  // Both checks are needed: storeValidatedPin records an empty PIN under single sign-on, so single
  // sign-on is tested again on each call rather than trusted from the record.
  if (states.isPinValidated(serial) && !states.getCachedPin(serial).empty()) {
    logDebug("KSP: PIN already validated");
    return PinOutcome::Accepted;
  }
  logDebug("KSP: Password not validated, checking SSO");
  PinText pin;
  PinResult outcome = promptForPin(serial, instance, silent, PinCaller::KeyStorage, pin);
  if (outcome == PinOutcome::Accepted) states.storeValidatedPin(serial, pin.text());
  return outcome;
}

}  // namespace provider
