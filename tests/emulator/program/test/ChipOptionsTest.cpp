// The --chip option: its keys, defaults and refusals.
#include <gtest/gtest.h>

#include "tests/emulator/program/ChipOptions.h"
#include "tests/emulator/program/EmulatorConfig.h"
#include "tests/testbed/TestbedReaders.h"

namespace velqor::emulator::program {
namespace {

using velqor::chip::ChipFaultKind;
using velqor::chip::ChipState;

// Sets every key of the --chip option at once, then checks the values an empty option string
// gives.
TEST(ChipOptions, KeysAndDefaults) {
  std::string error;
  std::optional<ChipOptions> options = parseChipOptions(
      "port=35989,serial-hex=00FF41,token=VK9,state=provisioned,derivation=000102030405060708090a0b0c0d0e0f,"
      "name=Named,model=TR05,firmware=2.0,user=1234,admin=5678,retries=9,kvn=0x01,scp-mac=000102030405060708090A0B0C0D0E0F,fault=sw:0x6A89@0xE0,fault=removal:1500@0xB0*2,fault=wrongmac*always",
      error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->port, 35989);
  // serial-hex gives raw bytes, and printableSerial prints them back as uppercase hex: 00FF41.
  EXPECT_EQ(options->chip.chipSerial, (std::vector<uint8_t>{0x00, 0xFF, 0x41}));
  EXPECT_EQ(options->printableSerial(), "00FF41");
  EXPECT_EQ(options->chip.tokenSerial, "VK9");
  EXPECT_EQ(options->chip.state, ChipState::Provisioned);
  EXPECT_EQ(options->chip.derivationData.size(), 16u);
  EXPECT_EQ(options->chip.derivationData[15], 0x0F);
  EXPECT_EQ(options->chip.tokenName, "Named");
  EXPECT_EQ(options->chip.userPassword, std::optional<std::string>("1234"));
  EXPECT_EQ(options->chip.adminPassword, std::optional<std::string>("5678"));
  EXPECT_EQ(options->chip.pinRetryLimit, 9);
  EXPECT_EQ(options->chip.scpKeyVersion, 0x01);
  EXPECT_EQ(options->chip.scpMac[15], 0x0F);
  // Faults keep their order on the line: a status word 0x6A89 at 0xE0, a removal of 1500 limited
  // to instruction 0xB0 and two uses, and wrongmac with *always.
  ASSERT_EQ(options->faults.size(), 3u);
  EXPECT_EQ(options->faults[0].kind, ChipFaultKind::StatusWord);
  EXPECT_EQ(options->faults[0].value, 0x6A89);
  // Erasing the first fault shifts the rest, so indexes 0 and 1 now hold the removal and wrongmac.
  options->faults.erase(options->faults.begin());
  EXPECT_EQ(options->faults[0].kind, ChipFaultKind::Removal);
  EXPECT_EQ(options->faults[0].value, 1500);
  EXPECT_EQ(options->faults[0].instruction, uint8_t{0xB0});
  EXPECT_EQ(options->faults[0].remaining, 2);
  // *always is stored as remaining -1, and a fault without @ has no instruction.
  EXPECT_EQ(options->faults[1].remaining, -1);
  EXPECT_FALSE(options->faults[1].instruction);

  // With no keys, the port is taken from the testbed's chip reader, so the tests and the emulator
  // agree without any option.
  std::optional<ChipOptions> plain = parseChipOptions("", error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, testbed::kChipReader.port);
  EXPECT_EQ(plain->printableSerial(), "MCX00000001");
  EXPECT_EQ(plain->chip.state, ChipState::Ready);
  EXPECT_EQ(plain->chip.derivationData, kDefaultChipDerivationData);
}

// Each string must be refused with a non-empty error, among them port 0, an empty serial, non-hex
// digits, an unknown state, fault or key, a count of 0, an instruction above 0xFF, and a
// 65-character name.
TEST(ChipOptions, Refusals) {
  for (const char* bad : {"port=0", "serial=", "serial-hex=0G", "state=odd", "derivation=0011", "pacekey=00",
                          "fault=melt", "retries=16", "kvn=0", "scp-dek=00", "fault=reset@0x100", "fault=reset*0", "colour=red", "noequals",
                          "name=12345678901234567890123456789012345678901234567890123456789012345"}) {
    std::string error;
    EXPECT_FALSE(parseChipOptions(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(ChipOptions, ChipAloneIsAWholeCommandLine) {
  std::string error;
  // --chip on its own is a complete command line: no --token or --bus is needed, and the token
  // list stays empty.
  std::optional<EmulatorConfig> config = parseArguments({"--chip", "serial=A1"}, error);
  ASSERT_TRUE(config) << error;
  ASSERT_EQ(config->chips.size(), 1u);
  EXPECT_TRUE(config->tokens.empty());
}

}  // namespace
}  // namespace velqor::emulator::program
