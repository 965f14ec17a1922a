// The emulator program as tests use it: started and stopped through EmulatorProcess, and its HID
// fault switches as the host's framing (USBHandler over the virtual HID bus) meets them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e_transport/EndToEnd.h"
#include "tests/testbed/EmulatorProcess.h"
#include "transport/USBHandler.h"
#include "transport/UsbTokenTransport.h"

namespace e2e {
namespace {

// These must match the product=49 in each token description, because refreshDeviceList filters on
// the vendor, product and interface.
constexpr uint32_t kProduct = 49;
constexpr uint32_t kInterface = 0;

// The vendor id is written in decimal here.
std::string vendorOption() { return ",vendor=" + std::to_string(kMakerVendorId); }

// extra is appended after the vendor option, so it must begin with a comma.
std::string hidToken(const std::string& serial, const std::string& extra = "") {
  return "door=hid,serial=" + serial + ",product=49,firmware=1.4.6" + vendorOption() + extra;
}

// A transport that goes straight to hidapi for product 49 (no card-reader pass).
USBHandler::Environment hidOnly() {
  USBHandler::Environment environment;
  environment.cardReadersFirst = [] { return false; };
  return environment;
}

// The emulator publishes a description file per token on its bus folder and reports one credential
// with a 16-byte id and a public key. After stop, it must have exited with status 0 and removed
// the file.
TEST(EmulatorProgram, ServesUntilSigtermAndCleansTheBus) {
  testbed::EmulatorProcess emulator(emulatorProgram(), {"--token", hidToken("LIFE0001", ",keys=ec-p256")});
  ASSERT_TRUE(emulator.start());
  std::string description = emulator.busFolder() + "/LIFE0001.token";
  EXPECT_TRUE(std::filesystem::exists(description));
  ASSERT_EQ(emulator.credentials().size(), 1u);
  EXPECT_EQ(emulator.credentials()[0].serial, "LIFE0001");
  EXPECT_EQ(emulator.credentials()[0].id.size(), 16u);
  EXPECT_FALSE(emulator.credentials()[0].publicKeyDer.empty());

  USBHandler handler(hidOnly());
  ASSERT_EQ(handler.refreshDeviceList(kMakerVendorId, kProduct, kInterface, ""), 0);
  std::string version;
  EXPECT_EQ(handler.getVersion("LIFE0001", &version), 0);
  EXPECT_EQ(version, "1.4.6");
  handler.closeAllDevices();

  int status = emulator.stop();
  // stop returns a wait status, so a signal ending is reported with its signal number rather than
  // an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(description));
}

// An unknown door kind and a vpcd door with no reader behind it must both make start fail, with no
// process left running.
TEST(EmulatorProgram, NeverReadyWhenADoorCannotOpen) {
  testbed::EmulatorProcess badLine(emulatorProgram(), {"--token", "door=teleport"});
  EXPECT_FALSE(badLine.start());
  EXPECT_FALSE(badLine.running());
  // Port 9 of the loopback address has no vpcd reader behind it.
  testbed::EmulatorProcess noReader(emulatorProgram(), {"--token", "door=vpcd,port=9,serial=NOPE"});
  EXPECT_FALSE(noReader.start());
  EXPECT_FALSE(noReader.running());
}

// One HID fault switch: the token's serial, the hidfault text, and the result the first getVersion
// must return while that fault is active.
struct FaultCase {
  const char* serial;
  const char* fault;
  int versionResult;
};

// Each token misbehaves once on the firmware query (0xD7); INIT is left alone.
const FaultCase kFaults[] = {
    {"KEEP0001", "keepalives:3@0xD7", 0},
    {"ERRR0001", "error:6@0xD7", 6},
    {"CHAN0001", "wrongchannel@0xD7", -1},
    {"FRGN0001", "foreign@0xD7", 0},
    {"LONG0001", "oversized@0xD7", -104},
};

// All five faulty tokens run in one emulator. Each token's first firmware query gets its fault's
// result; a version is compared only when that result is 0.
TEST(EmulatorProgram, HidFaultSwitchesMeetTheHostsFraming) {
  std::vector<std::string> arguments;
  for (const FaultCase& c : kFaults) {
    arguments.insert(arguments.end(), {"--token", hidToken(c.serial, std::string(",hidfault=") + c.fault)});
  }
  testbed::EmulatorProcess emulator(emulatorProgram(), arguments);
  ASSERT_TRUE(emulator.start());
  USBHandler handler(hidOnly());
  ASSERT_EQ(handler.refreshDeviceList(kMakerVendorId, kProduct, kInterface, ""), 0);
  for (const FaultCase& c : kFaults) {
    std::string version;
    EXPECT_EQ(handler.getVersion(c.serial, &version), c.versionResult) << c.fault;
    if (c.versionResult == 0) {
      EXPECT_EQ(version, "1.4.6") << c.fault;
    }
    version.clear();
    // The second query must succeed for every token, because each fault fires only once.
    EXPECT_EQ(handler.getVersion(c.serial, &version), 0) << c.fault << ": the fault hits once";
    EXPECT_EQ(version, "1.4.6");
  }
  handler.closeAllDevices();
}

TEST(EmulatorProgram, ATokenThatDisappearsMidExchangeIsGone) {
  // The disappearing token answers the first report of a reply, then leaves the bus.
  testbed::EmulatorProcess emulator(emulatorProgram(), {"--token", hidToken("GONE0001", ",hidfault=disappear@0xD7")});
  ASSERT_TRUE(emulator.start());
  USBHandler handler(hidOnly());
  ASSERT_EQ(handler.refreshDeviceList(kMakerVendorId, kProduct, kInterface, ""), 0);
  std::string version;
  EXPECT_EQ(handler.getVersion("GONE0001", &version), 0) << "a one-report reply still arrives whole";
  std::string description = emulator.busFolder() + "/GONE0001.token";
  // Polls for up to 100 × 20 ms, that is 2 seconds, for the token's description file to leave the
  // bus.
  for (int i = 0; i < 100 && std::filesystem::exists(description); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(description));
  // Once the token is gone, opening it fails with -101. A refresh that names its serial returns
  // -106.
  EXPECT_EQ(handler.getVersion("GONE0001", &version), -101) << "the device cannot be opened any more";
  EXPECT_EQ(handler.refreshDeviceList(kMakerVendorId, kProduct, kInterface, "GONE0001"), -106);
  handler.closeAllDevices();
}

TEST(EmulatorProgram, EndlessKeepAlivesStopWithTheProgram) {
  testbed::EmulatorProcess emulator(emulatorProgram(), {"--token", hidToken("BUSY0001", ",hidfault=endless@0xD7")});
  ASSERT_TRUE(emulator.start());
  USBHandler handler(hidOnly());
  ASSERT_EQ(handler.refreshDeviceList(kMakerVendorId, kProduct, kInterface, ""), 0);
  int result = 0;
  auto started = std::chrono::steady_clock::now();
  // The query runs on its own thread so the main thread can stop the emulator while the read is
  // blocked. result is captured by reference and read only after join.
  std::thread host([&] {
    std::string version;
    result = handler.getVersion("BUSY0001", &version);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = emulator.stop(5000);
  host.join();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a token busy with keep-alives still stops cleanly";
  EXPECT_EQ(result, -1) << "the read ends when the token goes";
  // The whole run, from starting the query to the thread ending, must stay under 10 seconds.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(EmulatorProgram, ATokenThatDisappearsInTheMiddleOfAReplyFailsTheExchange) {
  // The challenge answer needs several reports; the token leaves after the first.
  std::vector<std::string> arguments = HostEnvironment::instance().issuerArguments();
  arguments.insert(arguments.end(), {"--token", hidToken("HALF0001", ",hidfault=disappear@0xD6")});
  testbed::EmulatorProcess emulator(emulatorProgram(), arguments);
  ASSERT_TRUE(emulator.start());
  USBHandler handler(hidOnly());
  UsbTokenTransport transport(handler);
  ClientIdentity id = libraryClientIdentity();
  DeviceInterface device(id.issuer, id.keyData, id.password, transport);
  device.initDevices(2);
  std::shared_ptr<DeviceRecord> record = device.findDevice("HALF0001");
  ASSERT_TRUE(record);
  // The challenge must fail, and it must leave the record without a session.
  EXPECT_NE(device.challenge(*record), 0);
  EXPECT_FALSE(record->hasSession());
  std::string version;
  // Waits until getVersion stops succeeding, for at most 100 × 20 ms, before checking that the
  // token has left the bus.
  for (int i = 0; i < 100 && handler.getVersion("HALF0001", &version) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(handler.getVersion("HALF0001", &version), -101) << "the token left the bus";
}

}  // namespace
}  // namespace e2e
