// The choice of the local fingerprint service whose readers enumeration types 1 and 3 list.
#include <gtest/gtest.h>

#include "tests/usb_interface/ScriptedToken.h"
#include "transport/DriverInterface.h"

namespace usb_test {
namespace {

// Tests how enumeration types 1 and 3 choose between two fingerprint services installed on the
// device, by counting how many times each is built and which reader serials come back. Each
// FakeService holds a reference to one ServiceState, so a test can change availability or readers
// after install and the device sees the change on its next lookup. Services installs two makers in
// order, the driver-backed state first and the registered one second. The tests expect the first
// maker whose service is available and lists readers to be chosen and then kept, not rebuilt.
struct ServiceState {
  bool available = false;
  std::vector<std::string> readers;
  int made = 0;
  int listed = 0;
};

class FakeService : public DriverInterface {
 public:
  // Counting constructions here lets a test check whether the device keeps one service or asks its
  // maker again.
  explicit FakeService(ServiceState& state) : state_(state) { ++state_.made; }
  bool isAvailable() override { return state_.available; }
  // Every capture and match fails with -1, so only availability and the device list matter to
  // these tests.
  int32_t capture(uint32_t, std::string, bool) override { return -1; }
  int32_t match(std::string, std::vector<std::string>) override { return -1; }
  // Builds one DeviceRecord per reader serial, in the state's order, with only the serial filled
  // in.
  std::vector<DeviceRecord> getDeviceList() override {
    ++state_.listed;
    std::vector<DeviceRecord> records;
    for (const std::string& serial : state_.readers) {
      DeviceRecord record;
      record.serial = serial;
      records.push_back(record);
    }
    return records;
  }
  int32_t getDriverType() override { return 2; }

 private:
  ServiceState& state_;
};

struct Services {
  ServiceState driver;
  ServiceState registered;

  // Both makers capture this and build services over this object's states, so the Services object
  // has to outlive any call the device makes to them.
  void install(PKSC11USBDeviceInterface& device) {
    device.setFingerprintServiceMakers({[this] { return std::make_unique<FakeService>(driver); },
                                        [this] { return std::make_unique<FakeService>(registered); }});
  }
};

std::vector<std::string> serialsOf(const std::vector<DeviceRecord>& records) {
  std::vector<std::string> serials;
  for (const DeviceRecord& record : records) serials.push_back(record.serial);
  return serials;
}

TEST(FingerprintServices, DriverWithReadersIsChosenAndKept) {
  Bench bench;
  Services services;
  services.driver = {true, {"FP1"}};
  services.install(bench.device());
  EXPECT_EQ(serialsOf(bench.device().initDevices(1)), (std::vector<std::string>{"FP1"}));
  // The second lookup must give the same reader, while the counts below show the driver service
  // was built once and the registered one never.
  EXPECT_EQ(serialsOf(bench.device().initDevices(1)), (std::vector<std::string>{"FP1"}));
  EXPECT_EQ(services.driver.made, 1);
  EXPECT_EQ(services.registered.made, 0);
}

TEST(FingerprintServices, RegisteredDeviceServiceWhenTheDriverListsNothing) {
  Bench bench;
  Services services;
  // The driver is available but lists no readers, which is enough for the device to move on to the
  // registered service.
  services.driver = {true, {}};
  services.registered = {true, {"RD1", "RD2"}};
  services.install(bench.device());
  EXPECT_EQ(serialsOf(bench.device().initDevices(1)), (std::vector<std::string>{"RD1", "RD2"}));
}

TEST(FingerprintServices, RegisteredDeviceReadersComeAtTheNextLookupWhenTheDriverIsDown) {
  Bench bench;
  Services services;
  services.registered = {true, {"RD1"}};
  services.install(bench.device());
  // The driver state is left unavailable, so the first lookup is expected to find nothing and only
  // the second lists the registered reader.
  EXPECT_TRUE(bench.device().initDevices(1).empty());
  EXPECT_EQ(serialsOf(bench.device().initDevices(1)), (std::vector<std::string>{"RD1"}));
}

TEST(FingerprintServices, NoServiceNoReadersAndTokensStayForType3) {
  Bench bench;
  Services services;
  services.install(bench.device());
  // Neither service is available, so type 1 lists nothing; the driver is then made available
  // through the shared state.
  EXPECT_TRUE(bench.device().initDevices(1).empty());
  services.driver = {true, {"FP1"}};
  std::vector<std::string> serials = serialsOf(bench.device().initDevices(3));
  // Type 3 is expected to list the attached token's serial first, followed by the fingerprint
  // reader.
  EXPECT_EQ(serials, (std::vector<std::string>{bench.serial(), "FP1"}));
}

}  // namespace
}  // namespace usb_test
