#pragma once
// What every key storage entry shares: wide-text helpers, the getter rule, the mapping of PIN-flow
// outcomes to status codes, and the guard that keeps C++ exceptions inside the library.
#include <new>
#include <string>

#include "platform/fork_gate.h"
#include "platform/wintypes/Ncrypt.h"
#include "provider/PinFlows.h"

namespace provider {

// The wide text reduced to 8 bits by keeping the low byte of each unit; empty for null.
std::string narrowText(LPCWSTR text);
std::u16string wideText(const std::string& text);
bool sameWide(LPCWSTR text, const char16_t* expected);
std::string hexText(const uint8_t* data, size_t length);

// Stores the size first; without a buffer that is all (a size query); a short buffer gets
// NTE_BUFFER_TOO_SMALL; otherwise the value is written.
SECURITY_STATUS answerProperty(const void* value, DWORD size, BYTE* output, DWORD outputSize, DWORD* resultSize);
SECURITY_STATUS answerWide(const char16_t* text, BYTE* output, DWORD outputSize, DWORD* resultSize);
SECURITY_STATUS answerDword(DWORD value, BYTE* output, DWORD outputSize, DWORD* resultSize);

SECURITY_STATUS statusOf(const PinResult& result);

constexpr DWORD kScratchSize = 1024;

// The body runs inside the library's fork gate (platform/fork_gate.h): a fork waits for it, so a
// forked child never meets the provider's locks held. Each call into the core library goes through
// inCore (platform/core_call.h), outside the gate, so a fork does not wait for a thread that waits
// there for the token's cross-process lock: no lock of the provider is held across a core call
// (objects are copied under their locks, then used without them).
template <class Body>
SECURITY_STATUS guarded(Body body) noexcept {
  platform::fork_gate::Entry inside;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  } catch (...) {
    return NTE_INTERNAL_ERROR;
  }
}

}  // namespace provider
