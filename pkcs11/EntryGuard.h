#pragma once
// The one wrapper every Cryptoki entry point goes through: its name to the debug log, the
// initialised check, the session lookup under the session's own lock, and a catch-all so that no
// exception ever crosses the C interface.
//
// An entry that may reach the core library runs inside the module's fork gate (platform/fork_gate.h):
// a fork waits until no thread runs the module's own code, so a forked child never meets the
// module's locks held. Each call into the core library that may reach a token goes through inCore
// (platform/core_call.h), outside the gate: a fork does not wait for a thread that waits there for
// the token's cross-process lock. A core call that reaches no token (the host's random generator,
// the host's hashes) is made inside the gate, which is then taken once per entry. What a thread may hold meanwhile (a session's lock, the lifecycle lock of
// C_Initialize and C_Finalize) is all in the ModuleState that a forked child replaces, and a
// session's lock is waited for outside the gate, as its holder may be in such a core call.
#include <new>

#include "common/Logging.h"
#include "pkcs11/ModuleState.h"
#include "platform/core_call.h"
#include "platform/fork_gate.h"

namespace p11 {

template <typename Body>
CK_RV guarded(const char* name, Body&& body) noexcept {
  try {
    logDebug(name);
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Body(CoreInstance&) for entry points that need the module initialised.
template <typename Body>
CK_RV initialisedEntry(const char* name, Body&& body) noexcept {
  return guarded(name, [&]() -> CK_RV {
    platform::fork_gate::Entry inside;
    CoreRef core = currentCore();
    if (!core) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(*core);
  });
}

// Holds a session's lock for its scope, or answers why the session cannot be used. The lock is
// waited for outside the gate (its holder may be in a core call).
template <typename Body>
CK_RV onLockedSession(Session& session, Body&& body) {
  platform::HeldAcrossCoreCalls hold(session.lock);
  if (session.closed) return CKR_SESSION_HANDLE_INVALID;
  return body();
}

// Body(CoreInstance&, Session&) for entry points that work on one session: the initialised check
// and the session lookup under one hold of the module lock.
template <typename Body>
CK_RV sessionEntry(const char* name, CK_SESSION_HANDLE handle, Body&& body) noexcept {
  return guarded(name, [&]() -> CK_RV {
    platform::fork_gate::Entry inside;
    SessionLookup found = lookUpSession(handle, true);
    if (found.status != CKR_OK) return found.status;
    return onLockedSession(*found.session, [&] { return body(*found.core, *found.session); });
  });
}

// Body(CoreInstance&, Session&, bool loggedIn) for entry points that reach no token (a digest): one
// gate, one hold of the module lock for the initialised check, the session lookup and its login
// state, then the session's lock; the body calls the core only for host work, inside the gate, so
// the gate is never let go and taken again.
template <typename Body>
CK_RV hostSessionEntry(const char* name, CK_SESSION_HANDLE handle, Body&& body) noexcept {
  return guarded(name, [&]() -> CK_RV {
    platform::fork_gate::Entry inside;
    SessionLookup found = lookUpSession(handle, true);
    if (found.status != CKR_OK) return found.status;
    return onLockedSession(*found.session, [&] { return body(*found.core, *found.session, found.loggedIn); });
  });
}

}  // namespace p11
