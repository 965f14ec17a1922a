// End to end through real processes: the emulator program serves one token on the virtual HID bus
// and two in vpcd readers of the running pcscd; the request engine over the production transport
// (hidapi, here the virtual bus library, and pcsc-lite) lists them, agrees a session with each and
// has each sign a hash with an RSA and an EC key; OpenSSL checks the signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/e2e_transport/EndToEnd.h"
#include "tests/testbed/EmulatorProcess.h"
#include "transport/USBHandler.h"
#include "transport/UsbTokenTransport.h"
#include "transport/VelqorUSBSmartCard.h"
#include "tests/testbed/TestbedReaders.h"

namespace e2e {
namespace {

const std::string kHidSerial = "VKHID0001";
const std::string kWrappedSerial = "VKDSC0001";  // in the wrapped reader's first slot, serial read from the token
const std::string kNamedSerial = testbed::serialInName(testbed::kNamedReader);  // the named reader's token: serial in the name
const std::string kNamedSlot = testbed::slotName(testbed::kNamedReader, 0);

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::vector<std::string> emulatorArguments() {
  std::vector<std::string> arguments = HostEnvironment::instance().issuerArguments();
  const std::string vendor = ",vendor=" + hex(kMakerVendorId);
  arguments.insert(arguments.end(), {
      "--token", "door=hid,serial=" + kHidSerial + ",product=49,firmware=1.4.5,order=1,keys=rsa-2048+ec-p256" + vendor,
      "--token", "door=vpcd," + testbed::portOption(testbed::kWrappedReader, 0) + ",serial=" + kWrappedSerial + ",product=33,firmware=1.4.6,order=0,keys=rsa-2048+ec-p256",
      "--token", "door=vpcd," + testbed::portOption(testbed::kNamedReader, 0) + ",serial=" + kNamedSerial + ",product=49,firmware=1.5.0,order=1,keys=rsa-2048+ec-p256",
  });
  return arguments;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class TransportEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new testbed::EmulatorProcess(emulatorProgram(), emulatorArguments());
    if (!emulator_->start()) return;
    // pcscd notices the inserted cards on its next poll of the readers.
    for (int i = 0; i < 200 && !cardsSeen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  static bool cardsSeen() {
    VelqorUSBSmartCard probe;
    if (!contains(probe.getConnectedDevices(VelqorUSBSmartCard::kAllReaders, 0, 0, 1), kWrappedSerial)) return false;
    platform::pcsc::CardHandle handle = 0;
    uint32_t protocol = 0;
    if (probe.openDeviceByReader(kNamedSlot, &handle, &protocol) != 0) return false;
    probe.disconnect(handle);
    return true;
  }

  void SetUp() override {
    ASSERT_TRUE(emulator_->running()) << "the emulator program did not get ready; for the vpcd readers the test "
                                         "bed's pcscd must run (scripts/testbed start)";
    ASSERT_TRUE(cardsSeen()) << "pcscd does not see the emulator's cards";
  }

  // The engine as the library builds it, over its own transport instance.
  struct Engine {
    explicit Engine(USBHandler::Environment environment)
        : handler(std::move(environment)), transport(handler) {
      ClientIdentity id = libraryClientIdentity();
      device = std::make_unique<DeviceInterface>(id.issuer, id.keyData, id.password, transport);
    }
    USBHandler handler;
    UsbTokenTransport transport;
    std::unique_ptr<DeviceInterface> device;
  };

  void challengeAndSign(Engine& engine, const std::string& serial) {
    std::shared_ptr<DeviceRecord> record = engine.device->findDevice(serial);
    ASSERT_TRUE(record) << serial << " not listed";
    ASSERT_EQ(engine.device->challenge(*record), 0) << serial;
    EXPECT_TRUE(record->hasSession());

    std::vector<testbed::EmulatorProcess::Credential> keys = emulator_->credentialsOf(serial);
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& key : keys) {
      Bytes hash = sha256("document signed on " + serial + " through the real transports");
      int result = -1;
      Bytes signature = signOnToken(*engine.device, *record, key.id, hash, &result);
      ASSERT_EQ(result, 0) << serial;
      EXPECT_TRUE(verifies(key.publicKeyDer, hash, signature)) << serial << ": signature of " << signature.size()
                                                               << " bytes does not verify";
      Bytes other = hash;
      other[0] ^= 0x01;
      EXPECT_FALSE(verifies(key.publicKeyDer, other, signature));
    }
  }

  static testbed::EmulatorProcess* emulator_;
};

testbed::EmulatorProcess* TransportEndToEnd::emulator_ = nullptr;

TEST_F(TransportEndToEnd, TheEngineListsAllThreeTokensThroughHidapiAndPcscLite) {
  Engine engine({});
  std::vector<std::string> serials = engine.device->getConnectedDeviceList(2);
  EXPECT_TRUE(contains(serials, kHidSerial)) << "HID token missing";
  EXPECT_TRUE(contains(serials, kWrappedSerial)) << "the wrapped reader's token missing";
  EXPECT_TRUE(contains(serials, kNamedSerial)) << "the named reader's token missing";
}

TEST_F(TransportEndToEnd, TokensBehindCardReadersChallengeAndSign) {
  Engine engine({});
  std::vector<DeviceRecord> records = engine.device->initDevices(2);
  auto wrapped = engine.device->findDevice(kWrappedSerial);
  auto named = engine.device->findDevice(kNamedSerial);
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(named);
  EXPECT_EQ(wrapped->firmwareText, "1.4.6");
  EXPECT_EQ(wrapped->byteOrder, 0);
  EXPECT_EQ(named->firmwareText, "1.5.0");
  EXPECT_EQ(named->byteOrder, 1);
  challengeAndSign(engine, kWrappedSerial);
  challengeAndSign(engine, kNamedSerial);
}

// While a token reader is listed, the card-reader pass leaves the HID pass out; on a system where
// card-family tokens are not looked for through their readers first, a product-49 token is found
// through hidapi, beside the reader token of the HID family.
TEST_F(TransportEndToEnd, TheHidTokenChallengesAndSigns) {
  USBHandler::Environment environment;
  environment.cardReadersFirst = [] { return false; };
  Engine engine(environment);
  engine.device->initDevices(2);
  auto hid = engine.device->findDevice(kHidSerial);
  ASSERT_TRUE(hid);
  EXPECT_EQ(hid->firmwareText, "1.4.5");
  EXPECT_EQ(hid->byteOrder, 1);
  EXPECT_NE(engine.handler.getChannelId(kHidSerial.c_str()), 0xFFFFFFFFu) << "INIT gave the token a channel";
  EXPECT_NE(engine.handler.getChannelId(kHidSerial.c_str()), 0u);
  challengeAndSign(engine, kHidSerial);
}

}  // namespace
}  // namespace e2e
