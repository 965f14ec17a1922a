// The host's USB device interface end to end through real processes: the emulator program serves
// a product-49 token with firmware 1.4.7 on the virtual HID bus (2048-byte certificate objects, so
// the 2500-byte certificate becomes two linked objects) and a big-endian product-33 token with
// firmware 1.4.6 behind a vpcd reader of the running pcscd (signed requests, claims in the
// payload). Each runs the main road: generate, certificate round trip, sign and decrypt checked by
// OpenSSL, password change with the retry counter, rename, factory reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/e2e_transport/EndToEnd.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/usb_interface_e2e/UsbJourney.h"
#include "transport/USBHandler.h"
#include "transport/UsbTokenTransport.h"
#include "transport/UsbIds.h"
#include "transport/VelqorUSBSmartCard.h"
#include "tests/testbed/TestbedReaders.h"

namespace usb_journey {
namespace {

const std::string kHidSerial = "VKHID0107";
const std::string kReaderSerial = "VKDSC0133";  // in "VelqorDSC Reader 00 01", serial read from the token

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::vector<std::string> emulatorArguments() {
  std::vector<std::string> arguments = e2e::HostEnvironment::instance().issuerArguments();
  arguments.insert(arguments.end(), {
      "--token", "door=hid,serial=" + kHidSerial + ",product=49,firmware=1.4.7,order=1,vendor=" + hex(kMakerVendorId),
      "--token", "door=vpcd," + testbed::portOption(testbed::kWrappedReader, 1) + ",serial=" + kReaderSerial + ",product=33,firmware=1.4.6,order=0",
  });
  return arguments;
}

bool readerTokenSeen() {
  VelqorUSBSmartCard probe;
  std::vector<std::string> serials = probe.getConnectedDevices(VelqorUSBSmartCard::kAllReaders, 0, 0, 1);
  return std::find(serials.begin(), serials.end(), kReaderSerial) != serials.end();
}

class UsbInterfaceEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new testbed::EmulatorProcess(e2e::emulatorProgram(), emulatorArguments());
    if (!emulator_->start()) return;
    // pcscd notices the inserted card on its next poll of the readers.
    for (int i = 0; i < 200 && !readerTokenSeen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(emulator_->running()) << "the emulator program did not get ready; for the vpcd reader the test "
                                         "bed's pcscd must run (scripts/testbed start)";
  }

  // The device interface as the library builds it, over its own transport instance.
  struct Host {
    explicit Host(USBHandler::Environment environment) : handler(std::move(environment)), transport(handler) {
      ClientIdentity id = libraryClientIdentity();
      device = std::make_unique<PKSC11USBDeviceInterface>(id.issuer, id.keyData, id.password, transport, &handler);
    }
    USBHandler handler;
    UsbTokenTransport transport;
    std::unique_ptr<PKSC11USBDeviceInterface> device;
  };

  void runMainRoad(Host& host, const std::string& serial, bool linkedCertificates) {
    std::vector<std::string> listed = host.device->getConnectedDeviceList();
    ASSERT_NE(std::find(listed.begin(), listed.end(), serial), listed.end()) << serial << " not listed";
    host.device->initDevices(2);
    Road road;
    road.device = host.device.get();
    road.serial = serial;
    road.linkedCertificates = linkedCertificates;
    Journey journey(road);
    tests::KeyPair certificateKey = tests::makeKey(tests::KeyKind::Rsa2048);
    journey.mainRoad(certificateKey);
  }

  static testbed::EmulatorProcess* emulator_;
};

testbed::EmulatorProcess* UsbInterfaceEndToEnd::emulator_ = nullptr;

// While token readers are listed, the card-reader pass leaves the HID pass out; a system that does
// not look for card-family tokens through their readers first finds the token through hidapi.
TEST_F(UsbInterfaceEndToEnd, MainRoadOnTheVirtualHidBus) {
  USBHandler::Environment environment;
  environment.cardReadersFirst = [] { return false; };
  Host host(environment);
  runMainRoad(host, kHidSerial, /*linkedCertificates*/ true);
}

TEST_F(UsbInterfaceEndToEnd, MainRoadBehindAPcscReader) {
  ASSERT_TRUE(readerTokenSeen()) << "pcscd does not see the emulator's card";
  Host host({});
  runMainRoad(host, kReaderSerial, /*linkedCertificates*/ false);
}

}  // namespace
}  // namespace usb_journey
