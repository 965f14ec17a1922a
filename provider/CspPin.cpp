// The PIN flow of the CryptoAPI entry points: the recorded PIN when there is one, else the token's
// single sign-on, else the prompt; the PIN accepted is recorded for every context of the token.
#include "common/Logging.h"
#include "platform/wintypes/Ncrypt.h"
#include "provider/CspObjects.h"
#include "provider/PasswordVerdictToStatus.h"
#include "provider/PinFlows.h"

namespace provider {

bool ensureCspPin(const CspContext& context) {
  PinStates& states = pinStates();
  if (states.isPinValidated(context.serial) && !states.getCachedPin(context.serial).empty()) {
    logDebug("PIN already validated -- no need to ask again");
    return true;
  }
  logDebug("Password not validated or empty -- ask for PIN");
  PinText pin;
  PinResult outcome = promptForPin(context.serial, context.instance, false, PinCaller::CryptoApi, pin);
  if (outcome != PinOutcome::Accepted) {
    logError("Password validation failed");
    const SECURITY_STATUS status =
        outcome == PinOutcome::NotChecked ? unjudgedPinStatus(outcome.failure) : NTE_FAIL;
    SetLastError(static_cast<DWORD>(status));
    return false;
  }
  states.storeValidatedPin(context.serial, pin.text());
  return true;
}

}  // namespace provider
