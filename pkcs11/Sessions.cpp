// Sessions and login. A login belongs to one token: its PIN is cached for that token alone and
// every session of that token moves to the user states with it.
#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/PasswordVerdictToCkr.h"
#include "pkcs11/SessionOperation.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

namespace {

// Both bounds are inclusive: 4 and 63 bytes pass, 3 and 64 give CKR_PIN_LEN_RANGE.
bool pinLengthFits(CK_ULONG length) { return length >= kMinPinLength && length <= kMaxPinLength; }

// A PIN travels to the core library as a zero-terminated text, so a zero byte inside would cut it.
bool holdsZeroByte(CK_UTF8CHAR_PTR pin, CK_ULONG length) { return std::memchr(pin, 0, length) != nullptr; }

// One above the highest open handle: with 0x60000001 and 0x60000003 open, the next is 0x60000004.
// Closing the highest lets its number be handed out again, and an empty map starts over at
// kFirstSessionHandle.
CK_SESSION_HANDLE nextHandle(const std::map<CK_SESSION_HANDLE, SessionRef>& sessions) {
  return sessions.empty() ? kFirstSessionHandle : sessions.rbegin()->first + 1;
}

// Under the module lock: every session of the token takes the login state.
void setTokenLogin(ModuleState& state, const std::string& deviceId, bool loggedIn) {
  for (auto& [handle, session] : state.sessions)
    if (session->deviceId == deviceId) session->loggedIn = loggedIn;
}

// Taking the session's lock waits for an entry point still working on it. The pending result, the
// data and the hash state go before the lock is let go.
void closeSession(void* instance, const SessionRef& session) {
  platform::HeldAcrossCoreCalls hold(session->lock);
  session->closed = true;
  endOperation(instance, *session);  // a pending plain text is wiped now, not when the last user lets go
}

}  // namespace

extern "C" {

// The checks run slot, then flags, then the output pointer. The handle is chosen and inserted
// under one hold of the module lock, so two opens cannot take the same number. A token whose PIN
// is cached opens straight into a user state.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/, CK_NOTIFY /*Notify*/,
                    CK_SESSION_HANDLE_PTR phSession) {
  return initialisedEntry("C_OpenSession", [&](CoreInstance&) -> CK_RV {
    std::string deviceId;
    TokenInfo info;
    if (!findSlot(slotID, deviceId, info)) return CKR_SLOT_ID_INVALID;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleState& state = moduleState();
    std::lock_guard<std::mutex> hold(state.lock);
    const CK_SESSION_HANDLE handle = nextHandle(state.sessions);
    auto session = std::make_shared<Session>(handle, slotID, info, (flags & CKF_RW_SESSION) != 0);
    session->loggedIn = state.pins.has(session->deviceId);
    state.sessions.emplace(handle, session);
    *phSession = handle;
    logDebug("Opensession  : " + std::to_string(handle));
    return CKR_OK;
  });
}

// The session leaves the map under the module lock but is closed after that lock is let go, so the
// wait for the session's own lock never happens while the module lock is held.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return initialisedEntry("C_CloseSession", [&](CoreInstance& core) -> CK_RV {
    ModuleState& state = moduleState();
    SessionRef session;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      auto it = state.sessions.find(hSession);
      if (it == state.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
      session = it->second;
      state.sessions.erase(it);
    }
    closeSession(core.handle(), session);
    return CKR_OK;
  });
}

// Only sessions of that slot are closed. The token's cached PIN stays, so a session opened later
// starts logged in.
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return initialisedEntry("C_CloseAllSessions", [&](CoreInstance& core) -> CK_RV {
    std::string deviceId;
    TokenInfo info;
    if (!findSlot(slotID, deviceId, info)) return CKR_SLOT_ID_INVALID;
    ModuleState& state = moduleState();
    std::vector<SessionRef> closing;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      for (auto it = state.sessions.begin(); it != state.sessions.end();) {
        if (it->second->slotId == slotID) {
          closing.push_back(it->second);
          it = state.sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const SessionRef& session : closing) closeSession(core.handle(), session);
    logDebug("Close all session");
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return sessionEntry("C_GetSessionInfo", hSession, [&](CoreInstance&, Session& session) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    pInfo->slotID = session.slotId;
    pInfo->state = session.state(isLoggedIn(session));
    pInfo->flags = CKF_SERIAL_SESSION | (session.readWrite ? CKF_RW_SESSION : 0);
    // No device error is ever reported.
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

// The already-logged-in test comes before any PIN check. A PIN equal to the one cached for the
// token is accepted without asking the token, so no try is used. Any other PIN goes to the token,
// and its failure code and the tries left pick the Cryptoki result.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return sessionEntry("C_Login", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (isLoggedIn(session)) {
      logDebug("C_Login: User already logged in");
      return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
    if (!pinLengthFits(ulPinLen)) return CKR_PIN_LEN_RANGE;
    if (holdsZeroByte(pPin, ulPinLen)) return CKR_PIN_INCORRECT;
    std::string pin(reinterpret_cast<const char*>(pPin), ulPinLen);
    std::string cached = pinOf(session.deviceId);
    // Both copies are wiped on every return, the failure paths included.
    secure::WipeOnExit wipePins{&pin, &cached};

    if (cached != pin) {
      int triesLeft = 0;
      const int result =
          inCore(velqor_validatePassword, session.deviceId.c_str(), pin.c_str(), 1, &triesLeft, core.handle());
      if (result != 0) {
        logError("Token password validation failed : " + std::to_string(result));
        return loginFailure(result, triesLeft);
      }
    }
    // The module lock is taken only after the token exchange; then the PIN is cached and every
    // session of the token turns logged in.
    ModuleState& state = moduleState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.pins.set(session.deviceId, pin);
    setTokenLogin(state, session.deviceId, true);
    logDebug("Login state : " + std::to_string(session.state(true)));
    logDebug("Login end result : 0");
    return CKR_OK;
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return sessionEntry("C_Logout", hSession, [&](CoreInstance&, Session& session) -> CK_RV {
    ModuleState& state = moduleState();
    std::lock_guard<std::mutex> hold(state.lock);
    // loggedIn is read under the module lock that guards it.
    if (!session.loggedIn) return CKR_USER_NOT_LOGGED_IN;
    state.pins.forget(session.deviceId);
    setTokenLogin(state, session.deviceId, false);
    logDebug("C_Logout end");
    return CKR_OK;
  });
}

// A read-write session is required. A zero byte in the old PIN gives CKR_PIN_INCORRECT and in the
// new one CKR_PIN_INVALID, both before the token is reached.
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) {
  return sessionEntry("C_SetPIN", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (!session.readWrite) return CKR_SESSION_READ_ONLY;
    if (pOldPin == nullptr) return CKR_ARGUMENTS_BAD;
    if (!pinLengthFits(ulOldLen)) return CKR_PIN_LEN_RANGE;
    if (pNewPin == nullptr) return CKR_ARGUMENTS_BAD;
    if (!pinLengthFits(ulNewLen)) return CKR_PIN_LEN_RANGE;
    if (holdsZeroByte(pOldPin, ulOldLen)) return CKR_PIN_INCORRECT;
    if (holdsZeroByte(pNewPin, ulNewLen)) return CKR_PIN_INVALID;
    std::string oldPin(reinterpret_cast<const char*>(pOldPin), ulOldLen);
    std::string newPin(reinterpret_cast<const char*>(pNewPin), ulNewLen);
    secure::WipeOnExit wipePins{&oldPin, &newPin};
    int triesLeft = 0;
    // A false result of this core call means failure, unlike the zero-for-success code of
    // velqor_validatePassword.
    if (!inCore(velqor_changeUserPassword, session.deviceId.c_str(), oldPin.c_str(), newPin.c_str(), &triesLeft, false,
                false, core.handle()))
      return CKR_FUNCTION_FAILED;
    ModuleState& state = moduleState();
    std::lock_guard<std::mutex> hold(state.lock);
    // Only a logged-in token's cache follows the new PIN, so that token's next C_Login with the
    // new PIN still matches without a token call.
    state.pins.replaceIfPresent(session.deviceId, newPin);
    return CKR_OK;
  });
}

}  // extern "C"
