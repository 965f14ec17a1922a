// Library initialisation and finalisation, C_GetInfo, the function list and what fork and unload
// do to the module.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/DeviceMonitor.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/SessionOperation.h"
#include "pkcs11/TextFields.h"
#include "platform/core_call.h"
#include "platform/fork_gate.h"

using namespace p11;
using platform::inCore;

namespace {

void clearSharedState(ModuleState& state, void* instance) {
  std::map<CK_SESSION_HANDLE, SessionRef> sessions;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    sessions.swap(state.sessions);
    state.slots.clear();
    state.nextSlotId = kFirstSlotId;
    state.sizeQueryLists.clear();
    state.pins.clear();
    state.listsRead.clear();
    state.objectHandles.clear();
  }
  for (auto& [handle, session] : sessions) {
    platform::HeldAcrossCoreCalls hold(session->lock);
    session->closed = true;
    endOperation(instance, *session);  // a pending plain text is wiped now, not when the last user lets go
  }
}

// fork waits at the module's gate (see EntryGuard.h); the child starts uninitialised with a state
// of its own, never joins the parent's monitor and knows no PIN.
__attribute__((constructor)) void registerForkHandlers() {
  pthread_atfork(nullptr, nullptr, replaceModuleStateAfterFork);
}

void stopMonitorAtExit() {
  try {
    stopDeviceMonitor();
  } catch (...) {
  }
}

// No monitor thread outlives the module. The module is never unmapped (see its CMakeLists.txt), so
// this runs at process exit: a host that unloads without C_Finalize leaves the module initialised,
// and loading it again answers C_Initialize with CKR_CRYPTOKI_ALREADY_INITIALIZED.
__attribute__((destructor)) void stopMonitorAtUnload() {
  try {
    stopDeviceMonitor();
  } catch (...) {
  }
}

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR /*pInitArgs: the module locks for itself*/) {
  return guarded("C_Initialize", []() -> CK_RV {
    ModuleState& state = moduleState();
    std::lock_guard<std::mutex> lifecycle(state.lifecycle);
    if (currentCore()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (state.monitor) {
      logDebug("Monitor already running. Stopping old thread.");
      stopDeviceMonitor();
    }
    // Taken after the old monitor is joined: a monitor waiting to enter behind a fork would
    // otherwise wait for this call, and this call for it.
    platform::fork_gate::Entry inside;
    void* handle = nullptr;
    inCore(velqor_createInstance, &handle);
    if (handle == nullptr) {
      logError("Init pkcs11 library failed failed");
      return CKR_GENERAL_ERROR;
    }
    CoreRef core = std::make_shared<CoreInstance>(handle);
    // A process may exit without C_Finalize. Exit destroys the core library's statics before the
    // module's own finaliser runs, so the monitor is stopped from an exit handler registered after
    // the core has set up what a device-list query needs.
    inCore(velqor_getConnectedDeviceList, false, core->handle());
    static std::once_flag exitHandler;  // one is enough however often the host initialises again
    std::call_once(exitHandler, [] { std::atexit(stopMonitorAtExit); });
    try {
      startDeviceMonitor(core);
    } catch (...) {
      logError("Init pkcs11 library failed: the device monitor did not start");
      return CKR_GENERAL_ERROR;  // `core` releases the instance
    }
    std::lock_guard<std::mutex> hold(state.lock);
    state.core = std::move(core);
    return CKR_OK;
  });
}

CK_RV C_Finalize(CK_VOID_PTR /*pReserved*/) {
  return guarded("C_Finalize", []() -> CK_RV {
    ModuleState& state = moduleState();
    std::lock_guard<std::mutex> lifecycle(state.lifecycle);
    CoreRef core = currentCore();
    if (!core) return CKR_CRYPTOKI_NOT_INITIALIZED;
    stopDeviceMonitor();
    {
      platform::fork_gate::Entry inside;
      clearSharedState(state, core->handle());
      {
        std::lock_guard<std::mutex> hold(state.lock);
        state.core.reset();
      }
      core.reset();  // releases the instance unless a call still running holds it
    }
    logDebug("C_Finalize completed successfully.");
    return CKR_OK;
  });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return initialisedEntry("C_GetInfo", [&](CoreInstance&) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = {2, 20};
    setBlankPadded(pInfo->manufacturerID, kManufacturer);
    pInfo->flags = 0;
    setBlankPadded(pInfo->libraryDescription, kLibraryDescription);
    pInfo->libraryVersion = {3, 6};
    return CKR_OK;
  });
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return guarded("C_GetFunctionList", [&]() -> CK_RV {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &moduleFunctionList();
    return CKR_OK;
  });
}

}  // extern "C"
