// Provisioning end to end through the test bed's pcscd and the library's exported functions: the
// emulator program serves a blank virtual chip in slot 0 (slot 1 stays empty), the handler finds
// it, provisions it and then lists and describes the new token; another derivation setting cannot
// open it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "handler/PKSC11Handler.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/card_provisioning/TestBedProvisionConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/testbed/EmulatorProcess.h"

namespace provisioning_test {
namespace {

const char* const kDerivationReg = "b1,b2,b3,b4,b5,b6,b7,b8,b9,ba,bb,bc,bd,be,bf,c0";
const std::vector<uint8_t> kDerivation = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8,
                                          0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0};

void writeSettings(tests::LogCapture& log, const std::string& derivation) {
  log.setMachineValues("\"logLevel\"=dword:00000003\n\"PaceKeyDerivationData\"=hex:" + derivation + "\n");
}

// Only the card path: the test bed's USB reader names would otherwise always win.
DeviceInterfaceFactory cardOnly() {
  DeviceInterfaceFactory factory;
  factory.card = DeviceInterfaceFactory::production().card;
  return factory;
}

TEST(ProvisioningThroughPcscd, BlankChipProvisionedThroughTheExports) {
  tests::LogCapture log;
  writeSettings(log, kDerivationReg);
  // The chip's own derivation default differs from the setting: only the key the script writes
  // lets the card path in.
  testbed::EmulatorProcess program(VELQOR_EMULATOR_PROGRAM, {"--chip", "port=35972,serial=MCXPROV01,state=blank"});
  ASSERT_TRUE(program.start()) << (program.output().empty() ? "" : program.output().back());
  std::string serial;
  {
    PKSC11Handler handler(cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    bool blank = false;
    for (int i = 0; i < 200 && !blank; ++i) {
      blank = velqor_hasUnserializedDevice(&handler);
      if (!blank) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(blank);
    std::vector<std::string> lines;
    P71ProvisionResult result = velqor_provisionUnserializedDevice(
        testBedProvisionConfig(kDerivation),
        [&](const std::string& line, const std::string& kind) { lines.push_back(kind + " " + line); }, &handler);
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_EQ(result.commandsExecuted, 72u);
    EXPECT_EQ(result.commandsFailed, 0u);
    EXPECT_EQ(result.chipSerialNumber, "MCXPROV01");
    ASSERT_EQ(result.serialNumber.rfind("BS", 0), 0u);
    EXPECT_EQ(result.serialNumber.size(), 10u);
    EXPECT_EQ(lines.back(), "success Commands executed: 72, Failed: 0");
    serial = result.serialNumber;

    EXPECT_FALSE(velqor_hasUnserializedDevice(&handler));
    EXPECT_EQ(velqor_getConnectedDeviceList(false, &handler), std::vector<std::string>{serial});
    TokenInfo info = velqor_getTokenInfo(serial.c_str(), &handler);
    EXPECT_EQ(info.serialNumber, serial);
    EXPECT_EQ(info.label, "VelqorKey");
    EXPECT_EQ(info.model, "TR57KM-DSC");
    EXPECT_EQ(info.firmwareVersion, "2.0.0");
    EXPECT_EQ(info.cardInfoValue, 1u);
  }
  // Another derivation setting: the PACE key the chip holds is not the one derived, no channel.
  writeSettings(log, "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f");
  {
    PKSC11Handler handler(cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    ASSERT_EQ(velqor_getConnectedDeviceList(false, &handler), std::vector<std::string>{serial});
    EXPECT_TRUE(velqor_getTokenInfo(serial.c_str(), &handler).serialNumber.empty());
    EXPECT_TRUE(log.contains("CCID getDeviceInfo: device initialization failed"));
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace provisioning_test
