// Provisioning against the virtual chip in this process: a blank chip becomes a token the card
// path lists and opens with the derivation setting, a second run skips PUT KEY, and the chip's
// faults end the script where they should.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tests/card/ChipOnFakeReader.h"
#include "tests/card_provisioning/TestBedProvisionConfig.h"

namespace provisioning_test {
namespace {

using card_test::ChipOnFakeReader;
using card_test::kTestDerivation;

card_test::ChipConfig blankChip() {
  card_test::ChipConfig config = card_test::chipConfig(card_test::ChipState::Blank);
  config.tokenSerial.clear();
  // The chip's own derivation differs: after provisioning it must use the key the script wrote.
  config.derivationData = Bytes(16, 0xEE);
  return config;
}

std::string expectedTokenSerial() {
  const std::string chipSerial = "MCX0007";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(chipSerial.data()), chipSerial.size(), digest);
  return "BS" + card_test::toHex(Bytes(digest, digest + 4));
}

size_t sentWithInstruction(const ChipOnFakeReader& bench, uint8_t cla, uint8_t ins) {
  size_t count = 0;
  for (const Bytes& apdu : bench.pcsc.sent) count += apdu.size() > 1 && apdu[0] == cla && apdu[1] == ins ? 1 : 0;
  return count;
}

TEST(VirtualChipProvisioning, BlankChipBecomesAWorkingToken) {
  ChipOnFakeReader bench(blankChip());
  P71ProvisionConfig config = testBedProvisionConfig(kTestDerivation);
  ASSERT_TRUE(bench.card->hasUnserializedDevice());
  std::vector<std::string> kinds;
  P71ProvisionResult result = bench.card->provisionUnserialized(
      config, [&](const std::string&, const std::string& kind) { kinds.push_back(kind); });
  ASSERT_TRUE(result.success) << result.errorMessage;
  EXPECT_EQ(result.commandsExecuted, 72u);
  EXPECT_EQ(result.commandsFailed, 0u);
  EXPECT_EQ(result.chipSerialNumber, "MCX0007");
  EXPECT_EQ(result.serialNumber, expectedTokenSerial());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 0);
  EXPECT_EQ(bench.chip.state(), card_test::ChipState::Provisioned);
  EXPECT_EQ(bench.chip.scpKeyVersion(), 0x01);
  EXPECT_EQ(bench.chip.scpKey(1), testBedProductKey(1));

  // The token is no longer blank; the card path lists it and opens it over PACE with its setting.
  EXPECT_FALSE(bench.card->hasUnserializedDevice());
  ASSERT_EQ(bench.card->getConnectedDeviceList(), std::vector<std::string>{result.serialNumber});
  DeviceInfo* info = bench.card->getDeviceInfo(result.serialNumber.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->tokenName, "VelqorKey");
  EXPECT_EQ(info->model, "TR57KM-DSC");
  EXPECT_EQ(info->firmwareVersion, "2.0.0");
  EXPECT_EQ(info->cardInfoValue, 1u);  // provisioned flag
  EXPECT_EQ(info->info215, 0u);        // the default password is still to be changed

  // Provisioned again by serial: the product keys authenticate, PUT KEY is skipped.
  P71ProvisionResult again = bench.card->provisionDevice(result.serialNumber.c_str(), config, nullptr);
  ASSERT_TRUE(again.success) << again.errorMessage;
  EXPECT_EQ(again.commandsExecuted, 71u);
  EXPECT_EQ(sentWithInstruction(bench, 0x80, 0xD8), 1u);
  ASSERT_NE(bench.card->getDeviceInfo(result.serialNumber.c_str()), nullptr);
  EXPECT_TRUE(bench.log.contains("P71Provision:   Authenticated with VelqorMAC"));
}

TEST(VirtualChipProvisioning, AnotherDerivationSettingCannotOpenTheToken) {
  ChipOnFakeReader bench(blankChip());
  P71ProvisionResult result = bench.card->provisionUnserialized(testBedProvisionConfig(kTestDerivation), nullptr);
  ASSERT_TRUE(result.success) << result.errorMessage;
  bench.derivation = Bytes(16, 0x5A);
  ASSERT_EQ(bench.card->getConnectedDeviceList(), std::vector<std::string>{result.serialNumber});
  EXPECT_EQ(bench.card->getDeviceInfo(result.serialNumber.c_str()), nullptr);
  EXPECT_FALSE(bench.card->ensureDeviceReady(result.serialNumber.c_str()));
}

TEST(VirtualChipProvisioning, WrongCardCryptogramGivesTheChipNothing) {
  ChipOnFakeReader bench(blankChip());
  bench.chip.addFault({card_test::ChipFaultKind::WrongCardCryptogram, std::nullopt, -1, 0});
  P71ProvisionResult result = bench.card->provisionUnserialized(testBedProvisionConfig(kTestDerivation), nullptr);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errorMessage, "SCP03 Mutual Authentication failed with all keys");
  EXPECT_EQ(sentWithInstruction(bench, 0x80, 0x50), 2u);
  EXPECT_EQ(sentWithInstruction(bench, 0x84, 0x82), 0u);
  EXPECT_EQ(sentWithInstruction(bench, 0x80, 0xD8), 0u);
  EXPECT_TRUE(bench.log.contains("P71Provision:   Card cryptogram mismatch for FactoryMAC"));
  EXPECT_EQ(bench.chip.scpKeyVersion(), 0xFF);
}

TEST(VirtualChipProvisioning, ChipStatusWordEndsTheScript) {
  ChipOnFakeReader bench(blankChip());
  bench.chip.addFault({card_test::ChipFaultKind::StatusWord, uint8_t{0xD8}, 1, 0x6A80});
  P71ProvisionResult result = bench.card->provisionUnserialized(testBedProvisionConfig(kTestDerivation), nullptr);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errorMessage, "PUT KEY failed");
  EXPECT_EQ(result.commandsFailed, 1u);
  EXPECT_EQ(result.commandsExecuted, 0u);
  EXPECT_TRUE(bench.log.contains("P71Provision: PUT KEY FAILED (SW: 6A80)"));
}

}  // namespace
}  // namespace provisioning_test
