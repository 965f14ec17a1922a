// The per-context record behind CARD_DATA.pvVendorSpecific and the helpers every entry point uses:
// its entry log line, the guard that keeps C++ exceptions inside the module, and consistent views
// of a context that several provider threads may use at once.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "common/Logging.h"
#include "minidriver/Containers.h"
#include "minidriver/DeviceStates.h"
#include "platform/fork_gate.h"
#include "platform/wintypes/Minidriver.h"
#include "platform/wintypes/ScardErrors.h"

#define VELQOR_MINIDRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace minidriver {

// Fields other than the flags are read and written under stateMutex.
struct MiniDriverContext {
  std::string serial;
  // The containers the provider last learnt from "cmapfile": indexes always name these keys.
  ContainerList containers;
  uint8_t userAuthenticated = 0;
  uint8_t adminAuthenticated = 0;
};

inline MiniDriverContext* contextOf(PCARD_DATA cardData) {
  return cardData ? static_cast<MiniDriverContext*>(cardData->pvVendorSpecific) : nullptr;
}

// One consistent copy of what an entry point needs of its context.
struct ContextView {
  std::string serial;
  ContainerList containers;
  uint8_t userAuthenticated = 0;
  uint8_t adminAuthenticated = 0;
};
ContextView viewOf(const MiniDriverContext& context);
std::string serialOf(const MiniDriverContext& context);
size_t containerCountOf(const MiniDriverContext& context);
// The container at `index`, copied; false when the index is out of range.
bool containerAt(const MiniDriverContext& context, size_t index, ContainerRecord& out);
void replaceContainers(MiniDriverContext& context, const ContainerList& containers);
void setSerial(MiniDriverContext& context, const std::string& serial);
// Sets or clears the authenticated flags that a PIN id names (bit 0 user, bit 1 administrator).
void setAuthenticatedFlags(MiniDriverContext& context, DWORD pinId, bool authenticated);

void logEntry(const char* name);

// Runs an entry point's body; no C++ exception crosses the module's C interface. The body runs
// inside the module's fork gate (platform/fork_gate.h): a fork waits for it, so a forked child
// never meets the module's locks held. Each call into the core library goes through inCore
// (platform/core_call.h), outside the gate, so a fork does not wait for a thread that waits there
// for the token's cross-process lock. The only lock of the module a thread keeps across core calls
// is deviceIoMutex (DeviceStates.h). A fork may then find a provider's card handle lent to the core
// library: a child binds a context of its own with a card handle of its own (CardAcquireContext),
// which velqor_init lends in place of the parent's.
template <typename Body>
DWORD guarded(const char* name, Body body) noexcept {
  platform::fork_gate::Entry inside;
  try {
    logEntry(name);
    return body();
  } catch (const std::bad_alloc&) {
    logError(std::string(name) + ": out of memory");
    return SCARD_E_NO_MEMORY;
  } catch (...) {
    logError(std::string(name) + ": unexpected failure");
    return SCARD_E_UNEXPECTED;
  }
}

// UTF-16 text reduced to one byte per unit, as the log lines show property names.
std::string narrowed(const std::u16string& text);
std::string narrowed(LPCWSTR text);
std::u16string widened(const std::string& text);
std::string hexOf(const uint8_t* bytes, size_t length);

// The provider's allocator, when it gave one.
inline void* cspAlloc(PCARD_DATA cardData, size_t size) {
  return cardData && cardData->pfnCspAlloc ? cardData->pfnCspAlloc(size) : nullptr;
}
inline void cspFree(PCARD_DATA cardData, void* block) {
  if (block && cardData && cardData->pfnCspFree) cardData->pfnCspFree(block);
}

}  // namespace minidriver
