// Exports: handler instances, initialisation and the lent card handle.
#include <memory>
#include <new>

#include "handler/DefaultHandler.h"
#include "handler/ExportGuard.h"
#include "handler/VelqorDSCLibrary.h"

using export_guard::guardedCall;

namespace {
constexpr int kInitType = 2;  // the only initialisation type the handler is ever given
// Mode given to init for every instance velqor_createInstance makes. A null card handle goes with
// it.
constexpr int kCreatedInstanceMode = 0;
}  // namespace

void velqor_createInstance(void** instance) {
  guardedCall(
      "velqor_createInstance",
      [&] {
        if (instance == nullptr) {
          logError("velqor_createInstance: no place to store the instance");
          return;
        }
        *instance = nullptr;
        // The slot was set to null just above, so each early return leaves the caller holding
        // null. The unique_ptr owns the handler until release() hands it over, so any exit before
        // that frees it.
        std::unique_ptr<PKSC11Handler> handler(new (std::nothrow) PKSC11Handler());
        if (!handler) {
          logError("velqor_createInstance: handler allocation failed");
          return;
        }
        handler->init(kCreatedInstanceMode, nullptr, kInitType);  // its result is always 0
        *instance = handler.release();
      },
      [] {});
}

void velqor_releaseInstance(void* instance) {
  guardedCall(
      "velqor_releaseInstance",
      [&] {
        // A null instance does nothing, so releasing the null slot left by a failed create is
        // harmless.
        if (instance == nullptr) return;
        if (instance == defaultHandler()) {
          // Destroying it here would destroy it a second time at unload.
          logError("velqor_releaseInstance: the default handler is not released");
          return;
        }
        // Only a pointer from velqor_createInstance should reach here. This delete matches its new
        // of a PKSC11Handler.
        delete static_cast<PKSC11Handler*>(instance);
      },
      [] {});
}

// The caller's initType is ignored. kInitType is always passed, to the handler that resolveHandler
// picks for a null instance.
int velqor_init(int mode, void* cardHandle, int /*initType*/) {
  return guardedCall(
      "velqor_init", [&] { return resolveHandler(nullptr).init(mode, cardHandle, kInitType); }, [] { return -1; });
}

void velqor_setExternalSmartcardHandle(void* cardHandle) {
  guardedCall(
      "velqor_setExternalSmartcardHandle", [&] { resolveHandler(nullptr).setExternalSmartcardHandle(cardHandle); },
      [] {});
}

void velqor_clearExternalSmartcardHandle() {
  guardedCall(
      "velqor_clearExternalSmartcardHandle", [&] { resolveHandler(nullptr).clearExternalSmartcardHandle(); }, [] {});
}

// Gives -1 when the guarded call fails. Otherwise it gives the handler's own status.
int velqor_getDeviceInitStatus(void* instance) {
  return guardedCall(
      "velqor_getDeviceInitStatus", [&] { return resolveHandler(instance).getDeviceInitStatus(); },
      [] { return -1; });
}
