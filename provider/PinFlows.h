#pragma once
// Makes sure an accepted PIN (or the token's single sign-on) is recorded for a token before an
// operation with one of its keys: the recorded PIN when there is one, else single sign-on, else
// the PIN prompt, each typed PIN checked on the token, failures reported in a message.
#include <string>

#include "provider/PinState.h"

namespace provider {

enum class PinOutcome {
  Accepted,  // a PIN or single sign-on is recorded for the token
  Failed,    // cancelled, locked, time mismatch
  Silent,    // a prompt would have been needed, and the caller asked for no UI
  TooLong,   // the prompt returned more than a token PIN can hold
};

constexpr size_t kMaxPinLength = 63;

// Which side asks: the texts differ by one word between them.
enum class PinCaller { KeyStorage, CryptoApi };

// The single sign-on test: the token reports both single-sign-on values as 1.
bool singleSignOnInForce(const std::string& serial, void* instance);

// The key storage flow; the PIN accepted is recorded for the token.
PinOutcome ensureKspPin(const std::string& serial, void* instance, bool silent);

// The dialog loop alone: on Accepted `pin` holds the accepted PIN (empty under single sign-on).
PinOutcome promptForPin(const std::string& serial, void* instance, bool silent, PinCaller caller, PinText& pin);

// The message shown for a refused PIN.
std::string pinFailureMessage(int result, int attemptsLeft, PinCaller caller);

}  // namespace provider
