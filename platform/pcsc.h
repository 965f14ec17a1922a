#pragma once
// The few PC/SC calls the library makes, behind a small interface: the real one talks to pcscd
// through pcsc-lite; tests substitute a fake to provoke answers the real stack cannot produce.
// pcsc-lite's own types (8-byte DWORD and LONG on this platform) stay inside pcsc.cpp: callers see
// fixed-width results, already converted to int32_t.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::pcsc {

using CardContext = std::intptr_t;
using CardHandle = std::intptr_t;

// Result codes as PC/SC defines them, as signed 32-bit values.
constexpr int32_t kSuccess = 0;
constexpr int32_t kNoReadersAvailable = static_cast<int32_t>(0x8010002EU);
constexpr int32_t kInvalidHandle = static_cast<int32_t>(0x80100003U);
constexpr int32_t kNoSmartcard = static_cast<int32_t>(0x8010000CU);
constexpr int32_t kReaderUnavailable = static_cast<int32_t>(0x80100017U);
constexpr int32_t kCommDataLost = static_cast<int32_t>(0x8010002FU);
constexpr int32_t kResetCard = static_cast<int32_t>(0x80100068U);
constexpr int32_t kRemovedCard = static_cast<int32_t>(0x80100069U);
constexpr int32_t kCommError = static_cast<int32_t>(0x80100013U);

constexpr uint32_t kProtocolT0 = 1;
constexpr uint32_t kProtocolT1 = 2;

class Api {
 public:
  virtual ~Api() = default;
  virtual int32_t establishContext(CardContext* context) = 0;
  virtual int32_t releaseContext(CardContext context) = 0;
  // Every reader of every group, in the order the service lists them.
  virtual int32_t listReaders(CardContext context, std::vector<std::string>* readers) = 0;
  // Shared mode, T=0 or T=1.
  virtual int32_t connect(CardContext context, const std::string& reader, CardHandle* handle,
                          uint32_t* protocol) = 0;
  // Shared mode, T=0 or T=1, resetting the card.
  virtual int32_t reconnect(CardHandle handle, uint32_t* protocol) = 0;
  // Leaves the card as it is.
  virtual int32_t disconnect(CardHandle handle) = 0;
  // The active protocol and the name of the reader the handle is connected to.
  virtual int32_t status(CardHandle handle, uint32_t* protocol, std::string* reader) = 0;
  virtual int32_t transmit(CardHandle handle, uint32_t protocol, const uint8_t* command, size_t commandLength,
                           uint8_t* answer, size_t* answerLength) = 0;
  // Exclusive use of the card across processes until endTransaction; waits while another
  // connection holds one. A handle that holds a transaction may begin it again (the service
  // counts). The defaults serve fakes that have no other process to keep out.
  virtual int32_t beginTransaction(CardHandle) { return kSuccess; }
  // Leaves the card as it is.
  virtual int32_t endTransaction(CardHandle) { return kSuccess; }
};

// pcsc-lite.
Api& systemApi();

}  // namespace platform::pcsc
