// The default handler is built by the library's static initialisation and destroyed with the
// library's other static objects at process exit (the library is never unmapped).
#include "handler/DefaultHandler.h"

#include <stdexcept>

#include "transport/USBHandler.h"

namespace {

PKSC11Handler* gDefaultHandler = nullptr;  // constant-initialised: null until the holder runs

class DefaultHandlerHolder {
 public:
  DefaultHandlerHolder() {
    // The shared USB transport is finished before the default handler exists, so static
    // destruction tears the handler (and the USB interface it owns) down while the transport is
    // still alive.
    globalUsbHandler();
    gDefaultHandler = new PKSC11Handler();
  }
  ~DefaultHandlerHolder() {
    PKSC11Handler* handler = gDefaultHandler;
    gDefaultHandler = nullptr;
    delete handler;
  }
  DefaultHandlerHolder(const DefaultHandlerHolder&) = delete;
  DefaultHandlerHolder& operator=(const DefaultHandlerHolder&) = delete;
};

DefaultHandlerHolder gHolder;

}  // namespace

PKSC11Handler* defaultHandler() { return gDefaultHandler; }

PKSC11Handler& resolveHandler(void* instance) {
  if (instance != nullptr) return *static_cast<PKSC11Handler*>(instance);
  PKSC11Handler* handler = gDefaultHandler;
  if (handler == nullptr) throw std::runtime_error("the default handler does not exist");
  return *handler;
}
