// A token's APDU answers as the PC/SC layer reads them: answers of any length (none, one byte,
// larger than the caller's buffer), any status word, transient errors with a reconnect that
// succeeds or fails. The answers come from a fake PC/SC service that takes them from the input.
//
// Input: byte 0 chooses the call and the service's behaviour, bytes 1-2 the caller's capacity;
// then one answer per transmit: a code byte (0xF0 and up: one of the PC/SC failures), a two-byte
// length, and that many answer bytes (fewer when the input ends).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pcsc.h"
#include "transport/VelqorUSBSmartCard.h"

namespace {

namespace pcsc = platform::pcsc;

constexpr pcsc::CardHandle kLentHandle = 0x51;
constexpr pcsc::CardHandle kOwnHandle = 0x52;
const char* const kChipReader = "Fuzz VelqorKey Reader 0";
const char* const kWrappedReader = "Fuzz VelqorDSC Token 0";
const char* const kNamedReader = "Brelvane Scanwork TK1 0";

const int32_t kFailures[] = {pcsc::kResetCard,   pcsc::kRemovedCard,        pcsc::kCommDataLost,
                             pcsc::kInvalidHandle, pcsc::kNoSmartcard,       pcsc::kReaderUnavailable,
                             pcsc::kCommError,   pcsc::kNoReadersAvailable};

class AnsweringPcsc : public pcsc::Api {
 public:
  AnsweringPcsc(const uint8_t* data, size_t size, bool reconnectFails)
      : data_(data), size_(size), reconnectFails_(reconnectFails) {}

  std::vector<uint8_t> lastAnswer;
  bool lastSucceeded = false;
  int connections = 0;

  int32_t establishContext(pcsc::CardContext* context) override {
    *context = 7;
    return pcsc::kSuccess;
  }
  int32_t releaseContext(pcsc::CardContext) override { return pcsc::kSuccess; }
  int32_t listReaders(pcsc::CardContext, std::vector<std::string>* readers) override {
    *readers = {kChipReader, kWrappedReader, kNamedReader, "Another Maker Reader 0"};
    return pcsc::kSuccess;
  }
  int32_t connect(pcsc::CardContext, const std::string&, pcsc::CardHandle* handle, uint32_t* protocol) override {
    ++connections;
    *handle = kOwnHandle;
    *protocol = pcsc::kProtocolT1;
    return pcsc::kSuccess;
  }
  int32_t reconnect(pcsc::CardHandle handle, uint32_t* protocol) override {
    checkHandle(handle);
    *protocol = pcsc::kProtocolT1;
    return reconnectFails_ ? pcsc::kNoSmartcard : pcsc::kSuccess;
  }
  int32_t disconnect(pcsc::CardHandle handle) override {
    if (handle == kOwnHandle) --connections;
    if (handle == kLentHandle) std::abort();  // a lent handle is never closed
    return pcsc::kSuccess;
  }
  int32_t status(pcsc::CardHandle handle, uint32_t* protocol, std::string* reader) override {
    checkHandle(handle);
    *protocol = pcsc::kProtocolT1;
    if (reader) *reader = kChipReader;
    return pcsc::kSuccess;
  }
  int32_t transmit(pcsc::CardHandle handle, uint32_t, const uint8_t* command, size_t commandLength,
                   uint8_t* answer, size_t* answerLength) override {
    checkHandle(handle);
    if (command == nullptr || commandLength == 0) std::abort();
    lastAnswer.clear();
    lastSucceeded = false;
    if (offset_ + 3 > size_) {  // the input is used up: the card is gone
      *answerLength = 0;
      offset_ = size_;
      return pcsc::kRemovedCard;
    }
    const uint8_t code = data_[offset_];
    size_t length = static_cast<size_t>(data_[offset_ + 1]) << 8 | data_[offset_ + 2];
    offset_ += 3;
    if (code >= 0xF0) {
      *answerLength = 0;
      return kFailures[code & 7];
    }
    length = std::min(length, size_ - offset_);
    // The real service refuses an answer larger than the buffer it was given.
    if (length > *answerLength) {
      offset_ += length;
      return pcsc::kCommError;
    }
    std::memcpy(answer, data_ + offset_, length);
    lastAnswer.assign(data_ + offset_, data_ + offset_ + length);
    offset_ += length;
    *answerLength = length;
    lastSucceeded = true;
    return pcsc::kSuccess;
  }

 private:
  static void checkHandle(pcsc::CardHandle handle) {
    if (handle != kLentHandle && handle != kOwnHandle) std::abort();
  }

  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool reconnectFails_;
};

bool endsWithSuccess(const std::vector<uint8_t>& answer) {
  return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t options = data[0];
  const int capacity = (data[1] << 8 | data[2]) % 5000;
  AnsweringPcsc pcsc(data + 3, size - 3, (options & 0x80) != 0);
  {
    VelqorUSBSmartCard card(pcsc);
    // An exact-size buffer, so a write past the capacity is caught.
    std::vector<unsigned char> response(static_cast<size_t>(capacity));
    const pcsc::CardHandle handle = (options & 0x40) ? kOwnHandle : kLentHandle;
    int length = -1;
    switch (options & 7) {
      case 0: {  // a wrapped class-FF request
        static const unsigned char kRequest[12] = {0xA1, 0xB2, 0xC3};
        int result = card.transmit(kRequest, (options >> 3) & 7 ? sizeof kRequest : 0, response.data(), &length,
                                   capacity, 0x90, handle, pcsc::kProtocolT1);
        if (result == 0) {
          const std::vector<uint8_t>& answer = pcsc.lastAnswer;
          if (!pcsc.lastSucceeded || !endsWithSuccess(answer)) std::abort();
          if (length != static_cast<int>(answer.size()) - 2 || length > capacity) std::abort();
          if (length > 0 && std::memcmp(response.data(), answer.data(), static_cast<size_t>(length)) != 0) {
            std::abort();
          }
        }
        break;
      }
      case 1: {  // a raw APDU
        static const unsigned char kApdu[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        int result = card.sendRawApdu(kApdu, sizeof kApdu, response.data(), &length, capacity, handle,
                                      pcsc::kProtocolT1);
        if (result == 0) {
          const std::vector<uint8_t>& answer = pcsc.lastAnswer;
          if (!pcsc.lastSucceeded || length != static_cast<int>(answer.size()) || length > capacity) std::abort();
          if (length > 0 && std::memcmp(response.data(), answer.data(), static_cast<size_t>(length)) != 0) {
            std::abort();
          }
        }
        break;
      }
      case 2:
      case 3: {  // the serial of a chip reader, through the lent handle or an own connection
        std::string serial =
            card.readSerialNumber(kChipReader, (options & 1) ? kLentHandle : 0, pcsc::kProtocolT1);
        if (!serial.empty()) {
          const std::vector<uint8_t>& answer = pcsc.lastAnswer;
          if (!endsWithSuccess(answer) || serial.size() != answer.size() - 2 ||
              std::memcmp(serial.data(), answer.data(), serial.size()) != 0) {
            std::abort();
          }
        }
        break;
      }
      case 4: {  // the serial of a token that presents itself as a reader
        std::string serial = card.readSerialNumberSle(kWrappedReader, 0, pcsc::kProtocolT1);
        if (!serial.empty() && !endsWithSuccess(pcsc.lastAnswer)) std::abort();
        break;
      }
      default: {  // the whole reader list with every serial read
        card.getConnectedDevices(VelqorUSBSmartCard::kAllReaders, (options & 8) ? kLentHandle : 0,
                                 pcsc::kProtocolT1, options >> 4 & 3);
        card.hasUnserializedDevice(VelqorUSBSmartCard::kChipReaders);
        break;
      }
    }
  }
  if (pcsc.connections != 0) std::abort();  // every own connection is closed again
  return 0;
}
