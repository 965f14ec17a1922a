// PIN authentication: the token checks the user password; the accepted PIN is kept per token so
// that later signatures and decryptions can pass it again, and per context the PIN ids that were
// authenticated. PIN sets use the published encoding, one bit per PIN id (user 2, admin 4).
#include <cstring>

#include "common/SecureBuffer.h"
#include "minidriver/Exports.h"
#include "minidriver/DebugLog.h"
#include "minidriver/PasswordVerdictToScard.h"
#include "platform/core_call.h"

using platform::inCore;

namespace minidriver {
namespace {

// Written as the remaining tries whenever the accepted PIN answers without asking the token, so
// this count is not one the token reported.
constexpr DWORD kAttemptsNotAsked = 8;
// Inclusive length bounds that CardAuthenticateEx enforces before asking the token: 4 and 63 pass,
// while 3 and 64 answer SCARD_E_INVALID_PARAMETER. CardAuthenticatePin rejects only length zero.
constexpr DWORD kMinimumPinLength = 4;
constexpr DWORD kMaximumPinLength = 63;
// Role passed to velqor_validatePassword for the user password.
constexpr int kUserRole = 1;

// result starts at -1 so a verdict never filled in reads as a failure; 0 means the token accepted
// the PIN.
struct TokenVerdict {
  int result = -1;
  int attemptsLeft = 0;
};

// The tries of a failed check are written only when the token gave them: a failure that never
// reached the token's check leaves the caller's count as it was.
DWORD answerFailure(const TokenVerdict& verdict, bool blockedWhenNoTries, PDWORD attempts) {
  const PinCheckAnswer answer = answerFailedPinCheck(verdict.result, verdict.attemptsLeft, blockedWhenNoTries);
  if (answer.reportsAttempts && attempts) *attempts = answer.attempts;
  return answer.status;
}

// Only these two statuses mean the token judged the PIN; callers drop the cached PIN on them and
// keep it for any other failure.
bool isVerdictAnswer(DWORD status) { return status == SCARD_W_WRONG_CHV || status == SCARD_W_CHV_BLOCKED; }

// The token checks the PIN, with the provider's card handle lent for the exchange.
TokenVerdict askToken(PCARD_DATA cardData, const std::string& serial, const std::string& pin) {
  TokenVerdict verdict;
  // io is built from deviceIoMutex() before, and destroyed after, lending the handle, the password
  // check and clearing the handle.
  platform::HeldAcrossCoreCalls io(deviceIoMutex());
  if (cardData->hScard) inCore(velqor_setExternalSmartcardHandle, reinterpret_cast<void*>(cardData->hScard));
  verdict.result =
      inCore(velqor_validatePassword, serial.c_str(), pin.c_str(), kUserRole, &verdict.attemptsLeft, nullptr);
  // Cleared whatever the check returned, so the lent handle never outlasts the call.
  inCore(velqor_clearExternalSmartcardHandle);
  return verdict;
}

void writeIfAsked(PDWORD target, DWORD value) {
  if (target) *target = value;
}

void noSessionPin(PBYTE* sessionPin, PDWORD sessionPinLength) {
  if (sessionPin) *sessionPin = nullptr;
  if (sessionPinLength) *sessionPinLength = 0;
}

// A PIN equal to the token's accepted one succeeds without asking the token. Otherwise the token
// checks it, and a success stores it as the accepted PIN. A refusal always answers wrong PIN,
// never blocked. userId is only checked for null, and no per-context authenticated flags are set
// here.
DWORD authenticatePin(PCARD_DATA cardData, LPWSTR userId, PBYTE pinBytes, DWORD pinLength, PDWORD attempts) {
  if (cardData == nullptr || userId == nullptr || pinBytes == nullptr) {
    logError("CardAuthenticatePin: invalid parameter(s)");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardAuthenticatePin: null provider context");
    return ERROR_INVALID_PARAMETER;
  }
  if (pinLength == 0) {
    logError("CardAuthenticatePin: PIN length is zero");
    return ERROR_INVALID_PASSWORD;
  }
  const std::string serial = serialOf(*context);
  std::string pin(reinterpret_cast<const char*>(pinBytes), pinLength);
  // wipePin is declared before any return below, so it covers every path out.
  secure::WipeOnExit wipePin{&pin};
  if (matchesValidatedPin(serial, pin)) {
    debugLine("CardAuthenticatePin: PIN verified successfully [" + serial + "]");
    writeIfAsked(attempts, kAttemptsNotAsked);
    return SCARD_S_SUCCESS;
  }
  TokenVerdict verdict = askToken(cardData, serial, pin);
  if (verdict.result != 0) {
    const DWORD status = answerFailure(verdict, false, attempts);
    if (isVerdictAnswer(status)) {
      // A wrong PIN also drops the PIN accepted earlier for this token, whichever context gave it.
      clearCachedPin(serial);
      logError("CardAuthenticatePin: wrong PIN [" + serial + "]");
    } else {
      // A failure the token never judged keeps the accepted PIN and leaves *attempts as the caller
      // had it.
      logError("CardAuthenticatePin: the PIN was not checked [" + serial + "] : " + std::to_string(verdict.result));
    }
    return status;
  }
  storeValidatedPin(serial, pin);
  debugLine("CardAuthenticatePin: PIN verified successfully [" + serial + "]");
  writeIfAsked(attempts, static_cast<DWORD>(verdict.attemptsLeft));
  return SCARD_S_SUCCESS;
}

// Answers success from the accepted PIN: no token exchange, attempts set to kAttemptsNotAsked, no
// session PIN, and the context's flags for pinId set.
DWORD succeedWithCachedPin(MiniDriverContext& context, PIN_ID pinId, PBYTE* sessionPin, PDWORD sessionPinLength,
                           PDWORD attempts) {
  writeIfAsked(attempts, kAttemptsNotAsked);
  debugLine("CardAuthenticateEx: pcAttemptsRemaining set to " + std::to_string(kAttemptsNotAsked));
  noSessionPin(sessionPin, sessionPinLength);
  debugLine("CardAuthenticateEx: ppbSessionPin set to NULL");
  debugLine("CardAuthenticateEx: pcbSessionPin set to 0");
  setAuthenticatedFlags(context, pinId, true);
  if (pinId & 1) debugLine("CardAuthenticateEx: USER PIN authenticated");
  if (pinId & 2) debugLine("CardAuthenticateEx: ADMIN PIN authenticated");
  return SCARD_S_SUCCESS;
}

// Decisions run in this order: flags, context, a non-silent null-PIN probe, the accepted PIN,
// length, then the token. Silent requests succeed only from a cached and validated PIN. A
// non-silent request succeeds from it when no PIN or the same PIN is given. A cached but
// unvalidated PIN answers ERROR_INVALID_PARAMETER. A token success stores the PIN and sets the
// context's flags.
DWORD authenticateEx(PCARD_DATA cardData, PIN_ID pinId, DWORD flags, PBYTE pinBytes, DWORD pinLength,
                     PBYTE* sessionPin, PDWORD sessionPinLength, PDWORD attempts) {
  if (cardData == nullptr) {
    logError("CardAuthenticateEx: pCardData is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  // Only CARD_PIN_SILENT_CONTEXT and CARD_AUTHENTICATE_GENERATE_SESSION_PIN are accepted; no
  // session PIN is ever produced, even when one is asked for.
  if (flags & ~(CARD_PIN_SILENT_CONTEXT | CARD_AUTHENTICATE_GENERATE_SESSION_PIN)) {
    logError("CardAuthenticateEx: unsupported dwFlags=" + std::to_string(flags));
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardAuthenticateEx: provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  const std::string serial = serialOf(*context);
  const bool silent = (flags & CARD_PIN_SILENT_CONTEXT) != 0;
  // A null pointer with a nonzero length is not a probe: pinGiven is false, and it is handled
  // below like a missing PIN.
  if (pinBytes == nullptr && pinLength == 0 && !silent) {
    debugLine("CardAuthenticateEx: NULL pbPinData probe -> SCARD_W_CARD_NOT_AUTHENTICATED [" + serial + "]");
    return SCARD_W_CARD_NOT_AUTHENTICATED;
  }
  const bool cached = hasCachedPin(serial);
  const bool validated = isPinValidated(serial);
  const bool pinGiven = pinBytes != nullptr && pinLength > 0;
  std::string pin;
  secure::WipeOnExit wipePin{&pin};
  if (pinGiven) pin.assign(reinterpret_cast<const char*>(pinBytes), pinLength);
  if (silent) {
    if (!cached || !validated) {
      debugLine("CardAuthenticateEx: no cached PIN, silent auth not possible [" + serial + "]");
      return SCARD_W_CARD_NOT_AUTHENTICATED;
    }
    // A PIN given with a silent request must be the accepted one: the token cannot be asked
    // silently, and another context's login must not carry a wrong PIN.
    if (pinGiven && !matchesValidatedPin(serial, pin)) {
      logError("CardAuthenticateEx: silent auth with a PIN other than the accepted one refused [" + serial + "]");
      return SCARD_W_CARD_NOT_AUTHENTICATED;
    }
    debugLine("CardAuthenticateEx: silent auth with cached PIN [" + serial + "]");
    return succeedWithCachedPin(*context, pinId, sessionPin, sessionPinLength, attempts);
  }
  if (cached && validated) {
    // A PIN typed again is compared with the accepted one: a different PIN goes to the token, so a
    // wrong PIN never rides on another context's login.
    if (!pinGiven || matchesValidatedPin(serial, pin)) {
      debugLine("password already validated for [" + serial + "]");
      return succeedWithCachedPin(*context, pinId, sessionPin, sessionPinLength, attempts);
    }
  } else if (cached) {
    debugLine("invalid param");
    return ERROR_INVALID_PARAMETER;
  } else {
    debugLine("empty password for [" + serial + "]");
  }
  // Reached when no PIN is cached, or when a validated PIN is cached and a different one was
  // given.
  if (!pinGiven || pinLength < kMinimumPinLength || pinLength > kMaximumPinLength) {
    debugLine("Password length invalid");
    return SCARD_E_INVALID_PARAMETER;
  }
  TokenVerdict verdict = askToken(cardData, serial, pin);
  // Session PIN outputs are cleared before either outcome, so neither path returns one.
  noSessionPin(sessionPin, sessionPinLength);
  if (verdict.result == 0) {
    writeIfAsked(attempts, static_cast<DWORD>(verdict.attemptsLeft));
    storeValidatedPin(serial, pin);
    setAuthenticatedFlags(*context, pinId, true);
    debugLine("CardAuthenticateEx: returning SCARD_S_SUCCESS [" + serial + "]");
    return SCARD_S_SUCCESS;
  }
  logError("invalid password for [" + serial + "] : " + std::to_string(verdict.result));
  // The context's flags for pinId are cleared on every failure, even one the token never judged.
  setAuthenticatedFlags(*context, pinId, false);
  // true: a verdict with 0 tries left answers SCARD_W_CHV_BLOCKED instead of SCARD_W_WRONG_CHV.
  const DWORD status = answerFailure(verdict, true, attempts);
  // A PIN the token never judged leaves an accepted one in place.
  if (isVerdictAnswer(status)) clearCachedPin(serial);
  if (status == SCARD_W_CHV_BLOCKED) {
    logError("CardAuthenticateEx: PIN blocked, returning SCARD_W_CHV_BLOCKED");
  } else if (status == SCARD_W_WRONG_CHV) {
    logError("CardAuthenticateEx: wrong PIN, returning SCARD_W_WRONG_CHV");
  } else {
    logError("CardAuthenticateEx: the PIN was not checked, returning " + std::to_string(status));
  }
  return status;
}

// Removing every role clears both context flags and the accepted PIN, and always steps the PINs
// freshness. A user bit clears when this context holds the user flag or the token has a cached
// PIN; an admin bit clears only on this context's admin flag. Freshness steps only when something
// was cleared, and the answer is success even when nothing was.
DWORD deauthenticateEx(PCARD_DATA cardData, PIN_SET pinSet, DWORD flags) {
  debugLine("pinset :: " + std::to_string(pinSet));
  debugLine("dwflags :: " + std::to_string(flags));
  if (cardData == nullptr) {
    debugLine("card data is invalid");
    return ERROR_INVALID_PARAMETER;
  }
  if (flags != 0) {
    logError("CardDeauthenticateEx: dwFlags must be zero");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    debugLine("provider context is not valid");
    return ERROR_INVALID_PARAMETER;
  }
  const std::string serial = serialOf(*context);
  if (pinSet == PIN_SET_ALL_ROLES) {
    // Flag values here: 1 user, 2 admin, 3 both.
    setAuthenticatedFlags(*context, 3, false);
    clearCachedPin(serial);
    debugLine("CardDeauthenticateEx: cleared all PINs [" + serial + "]");
    stepPinsFreshness(serial);
    return SCARD_S_SUCCESS;
  }
  bool cleared = false;
  // The view is taken once, before the user flag is cleared.
  ContextView view = viewOf(*context);
  if (pinSet & pinSetOf(ROLE_USER)) {
    // Logging the user off drops the token's accepted PIN whichever context gave it.
    if (view.userAuthenticated || hasCachedPin(serial)) {
      setAuthenticatedFlags(*context, 1, false);
      clearCachedPin(serial);
      debugLine("CardDeauthenticateEx: cleared USER PIN [" + serial + "]");
      cleared = true;
    }
  }
  if ((pinSet & pinSetOf(ROLE_ADMIN)) && view.adminAuthenticated) {
    setAuthenticatedFlags(*context, 2, false);
    debugLine("CardDeauthenticateEx: cleared ADMIN PIN [" + serial + "]");
    cleared = true;
  }
  if (cleared) stepPinsFreshness(serial);
  return SCARD_S_SUCCESS;
}

// Folds only ASCII a to z in text to capitals and compares with word as given, so word must be
// upper case; lengths must match first. Example: User matches USER, Users does not.
bool sameIgnoringCase(const std::u16string& text, const char* word) {
  size_t length = std::strlen(word);
  if (text.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t unit = text[i];
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    if (unit != static_cast<char16_t>(word[i])) return false;
  }
  return true;
}

// Maps USER, ADMIN or ALL, in any ASCII case, to a PIN set and passes it with zero flags to the
// exported CardDeauthenticateEx, so the work goes through guarded a second time.
DWORD deauthenticate(PCARD_DATA cardData, LPWSTR userId, DWORD flags) {
  if (cardData == nullptr) {
    logError("CardDeauthenticate: invalid card data");
    return ERROR_INVALID_PARAMETER;
  }
  if (flags != 0) {
    logError("CardDeauthenticate: dwFlags must be zero");
    return ERROR_INVALID_PARAMETER;
  }
  if (userId == nullptr) {
    logError("CardDeauthenticate: userId is null");
    return ERROR_INVALID_PARAMETER;
  }
  const std::u16string user(userId);
  PIN_SET set = 0;
  if (sameIgnoringCase(user, "USER")) {
    set = pinSetOf(ROLE_USER);
  } else if (sameIgnoringCase(user, "ADMIN")) {
    set = pinSetOf(ROLE_ADMIN);
  } else if (sameIgnoringCase(user, "ALL")) {
    set = PIN_SET_ALL_ROLES;
  } else {
    logError("CardDeauthenticate: unknown userId");
    return ERROR_INVALID_PARAMETER;
  }
  return CardDeauthenticateEx(cardData, set, 0);
}

}  // namespace
}  // namespace minidriver

using namespace minidriver;

// Forwards to authenticatePin through guarded.
DWORD WINAPI CardAuthenticatePin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                 PDWORD pcAttemptsRemaining) {
  return guarded("CardAuthenticatePin",
                 [&] { return authenticatePin(pCardData, pwszUserId, pbPin, cbPin, pcAttemptsRemaining); });
}

DWORD WINAPI CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                                PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining) {
  return guarded("CardAuthenticateEx", [&] {
    return authenticateEx(pCardData, PinId, dwFlags, pbPinData, cbPinData, ppbSessionPin, pcbSessionPin,
                          pcAttemptsRemaining);
  });
}

DWORD WINAPI CardDeauthenticate(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags) {
  return guarded("CardDeauthenticate", [&] { return deauthenticate(pCardData, pwszUserId, dwFlags); });
}

DWORD WINAPI CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags) {
  return guarded("CardDeauthenticateEx", [&] { return deauthenticateEx(pCardData, PinId, dwFlags); });
}
