#pragma once
// Makes sure an accepted PIN (or the token's single sign-on) is recorded for a token before an
// operation with one of its keys: the recorded PIN when there is one, else single sign-on, else
// the PIN prompt, each typed PIN checked on the token, failures reported in a message.
#include <string>

#include "common/PasswordVerdict.h"
#include "provider/PinState.h"

namespace provider {

enum class PinOutcome {
  Accepted,    // a PIN or single sign-on is recorded for the token
  Failed,      // cancelled, locked, time mismatch
  Silent,      // a prompt would have been needed, and the caller asked for no UI
  TooLong,     // the prompt returned more than a token PIN can hold
  NotChecked,  // the token never judged the PIN: gone, unreachable, a failed exchange or host step
};

// The outcome, and for NotChecked what failed.
struct PinResult {
  PinResult(PinOutcome outcome = PinOutcome::Failed) : outcome(outcome) {}  // NOLINT: an outcome is a result
  PinOutcome outcome;
  passwords::CheckFailure failure = passwords::CheckFailure::Refused;
  bool operator==(PinOutcome other) const { return outcome == other; }
  bool operator!=(PinOutcome other) const { return outcome != other; }
};

constexpr size_t kMaxPinLength = 63;

// Which side asks: the texts differ by one word between them.
enum class PinCaller { KeyStorage, CryptoApi };

// The single sign-on test: the token reports both single-sign-on values as 1.
bool singleSignOnInForce(const std::string& serial, void* instance);

// The key storage flow; the PIN accepted is recorded for the token.
PinResult ensureKspPin(const std::string& serial, void* instance, bool silent);

// The dialog loop alone: on Accepted `pin` holds the accepted PIN (empty under single sign-on).
PinResult promptForPin(const std::string& serial, void* instance, bool silent, PinCaller caller, PinText& pin);

// The message shown for a PIN the token refused (or a time mismatch).
std::string pinFailureMessage(int result, int attemptsLeft, PinCaller caller);

}  // namespace provider
