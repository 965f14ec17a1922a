// One thread waits for a token's reply while another re-initialises the device list, with the
// cross-process lock file held by another process. The reply must be read from a device that is
// still open: the re-initialisation closes the handles only after the exchange is over. Run under
// AddressSanitizer (a read from a freed device) and ThreadSanitizer (the handle used unguarded).
// Likewise the PC/SC context, which one thread may release while another connects through it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/TempFolder.h"
#include "tests/transport_usb/FakeHid.h"
#include "tests/transport_usb/FakePcsc.h"
#include "transport/DeviceInterface.h"
#include "transport/EngineLocks.h"
#include "transport/USBHandler.h"
#include "transport/UsbTokenTransport.h"
#include "transport/VelqorUSBSmartCard.h"

namespace {

constexpr uint16_t kProduct = 33;
constexpr uint32_t kChannel = 0x0A0B0C0D;
constexpr uint8_t kRequestCommand = 0xD6;
const char* const kSerial = "RACE0001";

// A token on a HID bus whose handles are heap objects freed by close, so a read through a closed
// handle is a use after free. Reads of the request's reply wait until the test lets them go.
class BlockingHid : public HidBackend {
 public:
  struct Handle {
    std::vector<std::vector<uint8_t>> replies;
  };

  std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t productId) override {
    if (productId != kProduct) return {};
    return {HidDeviceInfo{"/dev/hidraw-race", kSerial, "Race token", 0}};
  }
  HidHandle open(const std::string&) override { return new Handle; }
  void close(HidHandle device) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (device == waitedOn_) closedWhileWaited_ = true;
    delete static_cast<Handle*>(device);
  }
  int write(HidHandle device, const uint8_t* data, size_t length) override {
    auto* handle = static_cast<Handle*>(device);
    const uint8_t* report = data + 1;  // after the report id
    const uint8_t command = report[4];
    std::vector<uint8_t> reply(64, 0);
    std::vector<uint8_t> message;
    uint32_t channel = kChannel;
    if (command == USBHandler::kCommandInit) {
      channel = UsbDeviceRecord::kBroadcastChannel;
      message.assign(17, 0);
      for (int i = 0; i < 4; ++i) message[8 + i] = static_cast<uint8_t>(kChannel >> (8 * i));
    } else if (command == USBHandler::kCommandVersion) {
      message = {'1', '.', '5', '.', '0'};
    } else if (command == USBHandler::kCommandEndianness) {
      message = {1};
    } else {
      message = {0, 1, 2, 3};
    }
    for (int i = 0; i < 4; ++i) reply[i] = static_cast<uint8_t>(channel >> (8 * i));
    reply[4] = command;
    reply[6] = static_cast<uint8_t>(message.size());
    std::copy(message.begin(), message.end(), reply.begin() + 7);
    handle->replies.push_back(reply);
    if (command == kRequestCommand) {
      std::lock_guard<std::mutex> hold(mutex_);
      holdNextReply_ = holdRequests_;
    }
    return static_cast<int>(length);
  }
  int read(HidHandle device, uint8_t* data, size_t length, int) override {
    auto* handle = static_cast<Handle*>(device);
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (holdNextReply_) {
        holdNextReply_ = false;
        replyWaiting_ = true;
        waitedOn_ = device;
        changed_.notify_all();
        changed_.wait(hold, [this] { return !holdRequests_; });
        waitedOn_ = nullptr;
      }
    }
    if (handle->replies.empty()) return 0;
    std::vector<uint8_t> reply = handle->replies.front();
    handle->replies.erase(handle->replies.begin());
    std::copy(reply.begin(), reply.begin() + static_cast<long>(std::min(length, reply.size())), data);
    return static_cast<int>(length);
  }

  void holdRequests() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdRequests_ = true;
  }
  void waitUntilAReplyIsWaited() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return replyWaiting_; });
  }
  void letRepliesGo() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdRequests_ = false;
    changed_.notify_all();
  }
  bool closedWhileWaited() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closedWhileWaited_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdRequests_ = false;
  bool holdNextReply_ = false;
  bool replyWaiting_ = false;
  HidHandle waitedOn_ = nullptr;
  bool closedWhileWaited_ = false;
};

// Holds the lock file of a named lock in a child process until released.
class OtherProcessHolding {
 public:
  explicit OtherProcessHolding(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    child_ = tests::forkDyingWithParent();
    if (child_ == 0) {
      // The child keeps only the ends it uses: the release pipe's end of file (this test gone)
      // lets it go as well.
      ::close(ready[0]);
      ::close(release_[1]);
      platform::NamedLock lock(name);
      char byte = lock.acquire(std::chrono::milliseconds(2000)) ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char byte = 0;
    held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~OtherProcessHolding() {
    release();
    if (release_[1] >= 0) ::close(release_[1]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  bool held() const { return held_; }
  void release() {
    if (released_ || child_ <= 0) return;
    released_ = true;
    char byte = 'r';
    (void)!::write(release_[1], &byte, 1);
  }

 private:
  pid_t child_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
  bool released_ = false;
};

TEST(CloseRace, ReinitialisingWaitsForTheReplyInFlight) {
  tests::TempFolder locks;
  ::setenv("VELQOR_LOCK_DIR", locks.path().c_str(), 1);
  BlockingHid hid;
  fakes::FakePcsc pcsc;
  USBHandler::Environment environment;
  environment.hid = &hid;
  environment.pcsc = &pcsc;
  USBHandler handler(environment);
  UsbTokenTransport transport(handler);
  DeviceInterface device("race.example", "", "", transport);

  const uint32_t products[] = {kProduct};
  const uint32_t interfaces[] = {0};
  ASSERT_EQ(device.initDevice(products, interfaces, 1, false), 0);
  ASSERT_NE(device.findDevice(kSerial), nullptr);

  OtherProcessHolding other(engine_locks::kSharedLockName);
  ASSERT_TRUE(other.held());
  hid.holdRequests();
  std::vector<uint8_t> reply;
  std::thread exchange([&] {
    const uint8_t request[] = {1, 2, 3};
    reply = device.getDeviceResponse(kSerial, request, sizeof request, kRequestCommand);
  });
  hid.waitUntilAReplyIsWaited();

  std::thread reinitialise([&] { device.initDevice(products, interfaces, 1, false); });
  // The other process lets the file go; give the re-initialisation every chance to close the
  // device under the waiting reader before the reply comes.
  other.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hid.letRepliesGo();
  exchange.join();
  reinitialise.join();

  EXPECT_EQ(reply, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_FALSE(hid.closedWhileWaited()) << "a device was closed while its reply was awaited";
  EXPECT_NE(device.findDevice(kSerial), nullptr);
  ::unsetenv("VELQOR_LOCK_DIR");
}

// A listed token that stops answering INIT is dropped from the list while its exchange lock is
// held: the lock must outlive the record (ThreadSanitizer reports an unlock of freed memory).
TEST(CloseRace, TokenDroppedUnderItsOwnExchangeLock) {
  fakes::FakeHid hid;
  fakes::FakePcsc pcsc;
  USBHandler::Environment environment;
  environment.hid = &hid;
  environment.pcsc = &pcsc;
  environment.clockMs = [&hid] { return hid.clock(); };
  USBHandler handler(environment);
  fakes::FakeHidDevice device;
  device.path = "/hid/silent";
  device.serial = kSerial;
  device.productId = kProduct;
  fakes::FakeHidDevice& token = hid.add(device);
  fakes::answerInit(token, kChannel);
  ASSERT_EQ(handler.refreshDeviceList(0xF055, kProduct, 0, nullptr), 0);
  ASSERT_EQ(handler.devices().size(), 1u);

  token.onWrite = nullptr;
  EXPECT_EQ(handler.refreshDeviceList(0xF055, kProduct, 0, nullptr), -101);
  EXPECT_TRUE(handler.devices().empty());
}

// Closing every device straight through the transport, as teardown does, waits for the exchange
// in flight as well: a record's handles are closed only under its token mutex.
TEST(CloseRace, ClosingAllDevicesWaitsForTheReplyInFlight) {
  BlockingHid hid;
  fakes::FakePcsc pcsc;
  USBHandler::Environment environment;
  environment.hid = &hid;
  environment.pcsc = &pcsc;
  USBHandler handler(environment);
  UsbTokenTransport transport(handler);
  ASSERT_EQ(handler.refreshDeviceList(kMakerVendorId, kProduct, 0, kSerial), 0);

  hid.holdRequests();
  std::vector<uint8_t> reply(64);
  size_t replyLength = 0;
  int result = -1;
  std::thread exchange([&] {
    const uint8_t request[] = {1, 2, 3};
    result = transport.getResponse(kSerial, request, sizeof request, reply.data(), &replyLength, reply.size(),
                                   kRequestCommand);
  });
  hid.waitUntilAReplyIsWaited();
  std::thread closer([&] { transport.closeAllDevices(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hid.letRepliesGo();
  exchange.join();
  closer.join();

  EXPECT_EQ(result, 0);
  EXPECT_FALSE(hid.closedWhileWaited()) << "a device was closed while its reply was awaited";
}

// The PC/SC context is shared by the threads of the host: one thread's failed reader listing
// releases it while another connects through it. Every connection must be made through a context
// that is still established.
class ContextCheckingPcsc : public platform::pcsc::Api {
 public:
  static constexpr const char* kReader = "VelqorDSC Reader 00 00";

  int32_t establishContext(platform::pcsc::CardContext* context) override {
    std::lock_guard<std::mutex> hold(mutex_);
    *context = ++lastContext_;
    live_.push_back(*context);
    return platform::pcsc::kSuccess;
  }
  int32_t releaseContext(platform::pcsc::CardContext context) override {
    std::lock_guard<std::mutex> hold(mutex_);
    live_.erase(std::remove(live_.begin(), live_.end(), context), live_.end());
    return platform::pcsc::kSuccess;
  }
  int32_t listReaders(platform::pcsc::CardContext, std::vector<std::string>* readers) override {
    // Every other listing finds no reader, which makes the layer release its context.
    std::lock_guard<std::mutex> hold(mutex_);
    readers->clear();
    if (++listings_ % 2 == 0) readers->push_back(kReader);
    return readers->empty() ? platform::pcsc::kNoReadersAvailable : platform::pcsc::kSuccess;
  }
  int32_t connect(platform::pcsc::CardContext context, const std::string&, platform::pcsc::CardHandle* handle,
                  uint32_t* protocol) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (std::find(live_.begin(), live_.end(), context) == live_.end()) ++staleConnects_;
    *handle = 1;
    *protocol = platform::pcsc::kProtocolT1;
    return platform::pcsc::kSuccess;
  }
  int32_t reconnect(platform::pcsc::CardHandle, uint32_t*) override { return platform::pcsc::kSuccess; }
  int32_t disconnect(platform::pcsc::CardHandle) override { return platform::pcsc::kSuccess; }
  int32_t status(platform::pcsc::CardHandle, uint32_t*, std::string*) override { return platform::pcsc::kSuccess; }
  int32_t transmit(platform::pcsc::CardHandle, uint32_t, const uint8_t*, size_t, uint8_t*, size_t*) override {
    return platform::pcsc::kCommError;
  }

  int staleConnects() {
    std::lock_guard<std::mutex> hold(mutex_);
    return staleConnects_;
  }

 private:
  std::mutex mutex_;
  platform::pcsc::CardContext lastContext_ = 0;
  std::vector<platform::pcsc::CardContext> live_;
  int listings_ = 0;
  int staleConnects_ = 0;
};

TEST(CloseRace, NoConnectionThroughAReleasedContext) {
  ContextCheckingPcsc pcsc;
  VelqorUSBSmartCard smartCard(pcsc);
  std::atomic<bool> done{false};
  std::thread lister([&] {
    for (int i = 0; i < 2000; ++i) smartCard.listReaders(VelqorUSBSmartCard::kAllReaders);
    done = true;
  });
  while (!done) {
    platform::pcsc::CardHandle handle = 0;
    uint32_t protocol = 0;
    smartCard.openDeviceByReader(ContextCheckingPcsc::kReader, &handle, &protocol);
  }
  lister.join();
  EXPECT_EQ(pcsc.staleConnects(), 0);
}

}  // namespace
