#pragma once
// The one wrapper every Cryptoki entry point goes through: its name to the debug log, the
// initialised check, the session lookup under the session's own lock, and a catch-all so that no
// exception ever crosses the C interface.
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/Logging.h"
#include "pkcs11/ModuleState.h"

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
    std::shared_lock<ForkGate> gate(coreGate());
    CoreRef core = currentCore();
    if (!core) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(*core);
  });
}

// Body(CoreInstance&, Session&) for entry points that work on one session.
template <typename Body>
CK_RV sessionEntry(const char* name, CK_SESSION_HANDLE handle, Body&& body) noexcept {
  return initialisedEntry(name, [&](CoreInstance& core) -> CK_RV {
    SessionRef session = findSession(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    std::lock_guard<std::mutex> hold(session->lock);
    if (session->closed) return CKR_SESSION_HANDLE_INVALID;
    return body(core, *session);
  });
}

}  // namespace p11
