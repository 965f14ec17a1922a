#pragma once
// The module-wide state every entry point shares, and the lock over it. The lock is held only to
// read or write these fields, never across a core call that reaches a token.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/CoreInstance.h"
#include "pkcs11/ObjectHandles.h"
#include "pkcs11/PinCache.h"
#include "pkcs11/Session.h"

namespace p11 {

using SessionRef = std::shared_ptr<Session>;

// One token's slot: its id stays with the token (by device id, which is its serial) until the token
// leaves, so a client that keeps a slot id never reaches another token with it.
struct Slot {
  CK_SLOT_ID id;
  TokenInfo info;
};

struct ModuleState {
  // Serialises C_Initialize and C_Finalize with each other.
  std::mutex lifecycle;

  std::mutex lock;
  CoreRef core;                                      // null: not initialised
  std::map<std::string, Slot> slots;                 // by device id
  CK_SLOT_ID nextSlotId = kFirstSlotId;              // never handed out twice in one initialisation
  // The device list each thread's last C_GetSlotList size query saw, for the fetch that follows it.
  std::map<std::thread::id, std::vector<std::string>> sizeQueryLists;
  std::map<CK_SESSION_HANDLE, SessionRef> sessions;  // ordered: the largest handle is the last
  PinCache pins;                                     // a logged-in token's PIN, by device id
  std::set<std::string> listsRead;                   // tokens whose lists were read whole in their present stay
  ObjectHandleTable objectHandles;                   // outlives C_Finalize: handles are never reused

  // The slot event and the monitor's stop request.
  std::mutex eventLock;
  std::condition_variable eventCondition;
  bool slotEvent = false;
  bool stopRequested = false;
  std::unique_ptr<std::thread> monitor;
};

// The state of this process; after fork the child gets a fresh one (see ForkHandling).
ModuleState& moduleState();
void replaceModuleStateAfterFork();

// The current core instance, or null when the module is not initialised.
CoreRef currentCore();
// What an entry point on one session needs of the module state, read under one hold of its lock.
struct SessionLookup {
  CK_RV status = CKR_OK;  // CKR_CRYPTOKI_NOT_INITIALIZED or CKR_SESSION_HANDLE_INVALID when not found
  CoreRef core;           // only when asked for
  SessionRef session;
  bool loggedIn = false;  // the session's login state as it was then
};
SessionLookup lookUpSession(CK_SESSION_HANDLE handle, bool withCore);
// The slot of that id: its device id and token information.
bool findSlot(CK_SLOT_ID slotId, std::string& deviceId, TokenInfo& info);
// The PIN of a logged-in token, empty when it is not logged in; the caller wipes the copy.
std::string pinOf(const std::string& deviceId);
bool isLoggedIn(const Session& session);

}  // namespace p11
