#include "pkcs11/ModuleState.h"

namespace p11 {

namespace {
// Never destroyed: a monitor thread or a late caller may still reach it while the process exits.
ModuleState* g_state = new ModuleState();
}  // namespace

ModuleState& moduleState() { return *g_state; }

void replaceModuleStateAfterFork() {
  // The parent's state stays behind untouched: its locks may be held by threads the child does
  // not have, and its monitor thread does not exist here.
  ModuleState* old = g_state;
  g_state = new ModuleState();
  if (old->core) old->core->abandon();
  (void)old->monitor.release();
}

CoreRef currentCore() {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.core;
}

SessionLookup lookUpSession(CK_SESSION_HANDLE handle, bool withCore) {
  ModuleState& state = moduleState();
  SessionLookup found;
  std::lock_guard<std::mutex> hold(state.lock);
  if (!state.core) {
    found.status = CKR_CRYPTOKI_NOT_INITIALIZED;
    return found;
  }
  auto it = state.sessions.find(handle);
  if (it == state.sessions.end()) {
    found.status = CKR_SESSION_HANDLE_INVALID;
    return found;
  }
  if (withCore) found.core = state.core;
  found.session = it->second;
  found.loggedIn = it->second->loggedIn;
  return found;
}

bool findSlot(CK_SLOT_ID slotId, std::string& deviceId, TokenInfo& info) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  for (const auto& [device, slot] : state.slots) {
    if (slot.id != slotId) continue;
    deviceId = device;
    info = slot.info;
    return true;
  }
  return false;
}

std::string pinOf(const std::string& deviceId) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.pins.get(deviceId);
}

bool isLoggedIn(const Session& session) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  return session.loggedIn;
}

}  // namespace p11
