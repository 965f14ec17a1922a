// A token's HID reports (CTAPHID framing) as the host reads them: keep-alives, other channels'
// traffic, error reports, lengths larger than the reply buffer, continuations out of order, and
// silence. The reports come from a fake HID bus that hands out the input 64 bytes at a time, on a
// fake clock, so a stream of keep-alives ends at the reply time-out without waiting.
//
// Input: byte 0 chooses the path and the bus's behaviour, bytes 1-2 the reply capacity; the rest
// is cut into 64-byte reports (the last one padded with zeros).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pcsc.h"
#include "transport/HidBackend.h"
#include "transport/USBHandler.h"
#include "transport/UsbDeviceRecord.h"

namespace {

constexpr size_t kReport = USBHandler::kReportSize;
constexpr uint32_t kChannel = 0x01020304;
constexpr uint16_t kProduct = 33;  // a token of the HID family
const char* const kPath = "/dev/hidraw-fuzz";
const char* const kSerial = "FUZZ0001";

// Hands out the input's reports in order; when they run out, the token is silent (or the read
// fails) and the wait costs the whole time-out on the clock.
class ScriptedHid : public HidBackend {
 public:
  ScriptedHid(const uint8_t* reports, size_t size, uint64_t msPerRead, bool failWhenDone, bool shortWrites)
      : reports_(reports), size_(size), msPerRead_(msPerRead), failWhenDone_(failWhenDone),
        shortWrites_(shortWrites) {}

  uint64_t nowMs = 1000;
  int openHandles = 0;

  std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t productId) override {
    if (productId != kProduct) return {};
    return {{kPath, kSerial, "Velqor fuzz token", 0}};
  }
  HidHandle open(const std::string& path) override {
    if (path != kPath) return nullptr;
    ++openHandles;
    return this;
  }
  void close(HidHandle device) override {
    if (device != this) std::abort();  // only handles this bus gave out may come back
    --openHandles;
  }
  int write(HidHandle device, const uint8_t*, size_t length) override {
    if (device != this) std::abort();
    if (length != kReport + 1) std::abort();  // a report always goes out whole, with its report id
    return shortWrites_ ? static_cast<int>(length) - 1 : static_cast<int>(length);
  }
  int read(HidHandle device, uint8_t* data, size_t length, int timeoutMs) override {
    if (device != this || length < kReport) std::abort();
    if (timeoutMs < 0) std::abort();
    if (offset_ >= size_) {
      nowMs += static_cast<uint64_t>(timeoutMs);
      return failWhenDone_ ? -1 : 0;
    }
    nowMs += msPerRead_;
    size_t take = std::min(kReport, size_ - offset_);
    std::memset(data, 0, kReport);
    std::memcpy(data, reports_ + offset_, take);
    offset_ += take;
    return static_cast<int>(kReport);
  }

 private:
  const uint8_t* reports_;
  size_t size_;
  size_t offset_ = 0;
  uint64_t msPerRead_;
  bool failWhenDone_;
  bool shortWrites_;
};

// No card readers: the card pass finds nothing and the HID pass runs.
class NoReaders : public platform::pcsc::Api {
 public:
  int32_t establishContext(platform::pcsc::CardContext* context) override {
    *context = 1;
    return platform::pcsc::kSuccess;
  }
  int32_t releaseContext(platform::pcsc::CardContext) override { return platform::pcsc::kSuccess; }
  int32_t listReaders(platform::pcsc::CardContext, std::vector<std::string>* readers) override {
    readers->clear();
    return platform::pcsc::kNoReadersAvailable;
  }
  int32_t connect(platform::pcsc::CardContext, const std::string&, platform::pcsc::CardHandle*,
                  uint32_t*) override {
    return platform::pcsc::kReaderUnavailable;
  }
  int32_t reconnect(platform::pcsc::CardHandle, uint32_t*) override { return platform::pcsc::kReaderUnavailable; }
  int32_t disconnect(platform::pcsc::CardHandle) override { return platform::pcsc::kSuccess; }
  int32_t status(platform::pcsc::CardHandle, uint32_t*, std::string*) override {
    return platform::pcsc::kInvalidHandle;
  }
  int32_t transmit(platform::pcsc::CardHandle, uint32_t, const uint8_t*, size_t, uint8_t*, size_t* length) override {
    *length = 0;
    return platform::pcsc::kReaderUnavailable;
  }
};

void checkReply(int result, int length, int capacity) {
  if (result == 0 && (length < 0 || length > capacity)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t options = data[0];
  const int capacity = (data[1] << 8 | data[2]) % 8192;
  static const uint64_t kMsPerRead[4] = {1, 250, 7000, 31000};
  ScriptedHid hid(data + 3, size - 3, kMsPerRead[(options >> 2) & 3], (options & 0x10) != 0,
                  (options & 0x20) != 0);
  NoReaders pcsc;
  USBHandler::Environment environment;
  environment.hid = &hid;
  environment.pcsc = &pcsc;
  environment.clockMs = [&hid] { return hid.nowMs; };
  environment.cardReadersFirst = [] { return false; };

  {
    USBHandler handler(environment);
    // An exact-size reply buffer, so a write past the capacity is caught.
    std::vector<unsigned char> reply(static_cast<size_t>(capacity));
    switch (options & 3) {
      case 0: {  // one reply on a known channel
        UsbDeviceRecord record;
        record.serial = kSerial;
        record.hidPath = kPath;
        record.channelId = (options & 0x40) ? UsbDeviceRecord::kBroadcastChannel : kChannel;
        record.hidDevice = &hid;
        int length = -1;
        int result = handler.readResponse(reply.data(), &length, capacity, record);
        checkReply(result, length, capacity);
        break;
      }
      case 1: {  // the INIT exchange that grants a channel
        UsbDeviceRecord record;
        record.serial = kSerial;
        record.hidPath = kPath;
        handler.initFidoChannel(record);
        if (record.hidDevice != nullptr) std::abort();  // the device is closed again whatever the answer
        break;
      }
      default: {  // the device list, then the exchanges that read a token's answers
        if (handler.refreshDeviceList(0xF055, kProduct, 0, nullptr) != 0) break;
        std::string version;
        if (handler.getVersion(kSerial, &version) == 0 && version.size() > 256) std::abort();
        handler.getEndianness(kSerial);
        static const unsigned char kRequest[70] = {1, 2, 3};
        int length = -1;
        int result = handler.getResponse(kSerial, kRequest, sizeof kRequest, reply.data(), &length, capacity,
                                         0x90);
        checkReply(result, length, capacity);
        break;
      }
    }
  }
  if (hid.openHandles != 0) std::abort();  // every open is matched by a close
  return 0;
}
