// The issuer security domain of a blank chip: SCP03 against the GlobalPlatform derivation (chip
// side alone, card challenge injected), PUT KEY, and the card-management commands it guards.
#include <gtest/gtest.h>

#include "tests/emulator/chip/ChipScp03.h"
#include "tests/emulator/chip/test/ChipHost.h"

namespace velqor::chip::test {
namespace {

// Used as the static key for all three roles in the derivation test below.
const Bytes kKeys = hex("404142434445464748494A4B4C4D4E4F");
const Bytes kHostChallenge = hex("0001020304050607");
const Bytes kCardChallenge = hex("1011121314151617");
const std::string kExternalAuthenticate = "8482000010C28A6A8B99435E37EF7C4BFEA794D7D8";
const std::string kInitializeUpdate = "8050000008000102030405060700";

ChipConfig blankChip() {
  ChipConfig config;
  config.state = ChipState::Blank;
  config.chipSerial = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  return config;
}

// Repeats `bytes` cyclically to fill any requested length, so a 16-byte request gets the 8-byte
// challenge twice.
RandomSource fixed(const Bytes& bytes) {
  return [bytes](uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) out[i] = bytes[i % bytes.size()];
  };
}

// Lc 0x46 is 70: one byte 01 plus three 23-byte components. The trailing 00 is Le.
Bytes putKey(const Bytes& components) {
  Bytes apdu = hex("80D8008146" "01");
  apdu.insert(apdu.end(), components.begin(), components.end());
  apdu.push_back(0x00);
  return apdu;
}

TEST(Scp03Derivation, MatchesTheWorkedValues) {
  Bytes context = kHostChallenge;
  context.insert(context.end(), kCardChallenge.begin(), kCardChallenge.end());
  // Constant 06 with a 16-byte output gives the session MAC key. Constants 01 and 00 with 8-byte
  // outputs give the host and card cryptograms.
  Bytes sessionMac = scp03::derive(0x06, context, kKeys, 16);
  EXPECT_EQ(toHex(sessionMac), "A2E96754F593E7E80E695BEC50A24283");
  EXPECT_EQ(toHex(scp03::derive(0x01, context, sessionMac, 8)), "C28A6A8B99435E37");
  EXPECT_EQ(toHex(scp03::derive(0x00, context, sessionMac, 8)), "A330F60B35761CBF");
  EXPECT_EQ(toHex(scp03::openKeyComponent(hex("8811104533BFD23699FC7C142D20BB1A4A191F033544E0"), kKeys)),
            "00112233445566778899AABBCCDDEEFF");
  // Only the last byte changes (E0 to E1); the component is then rejected as an empty result
  // rather than a wrong key.
  EXPECT_TRUE(scp03::openKeyComponent(hex("8811104533BFD23699FC7C142D20BB1A4A191F033544E1"), kKeys).empty())
      << "a wrong check value";
}

TEST(ChipSecurityDomain, BlankChipAuthenticatesAndTakesTheProductKeys) {
  VirtualChip chip(blankChip());
  chip.setRandomSource(fixed(kCardChallenge));
  // On a blank chip the A2 query answers a bare 9000, whereas a provisioned chip answers "BS" plus
  // its serial text.
  EXPECT_EQ(toHex(chip.process(hex("FFFF00A200"))), "9000");
  EXPECT_EQ(toHex(chip.process(hex("FFFF00A100"))), "041122334455669000");
  EXPECT_EQ(toHex(chip.process(hex("00A4040000"))), "9000");
  EXPECT_EQ(toHex(chip.process(hex("80E2880008DF2B05108B021000"))), "6982") << "no session yet";

  Bytes update = chip.process(hex(kInitializeUpdate));
  ASSERT_EQ(statusOf(update), 0x9000);
  // 29 data bytes plus the status word. Bytes 13 to 20 are the card challenge and 21 to 28 the
  // card cryptogram, checked below.
  ASSERT_EQ(update.size(), 29u + 2);
  EXPECT_EQ(update[10], 0xFF) << "factory key version";
  EXPECT_EQ(update[11], 0x03);
  EXPECT_EQ(toHex(Bytes(update.begin() + 13, update.begin() + 21)), "1011121314151617");
  EXPECT_EQ(toHex(Bytes(update.begin() + 21, update.begin() + 29)), "A330F60B35761CBF");
  EXPECT_EQ(toHex(chip.process(hex(kExternalAuthenticate))), "9000");

  const Bytes component = hex("8811104533BFD23699FC7C142D20BB1A4A191F033544E0");
  Bytes components;
  // The same component serves all three keys, so each key of version 01 opens to 00112233...FF.
  for (int i = 0; i < 3; ++i) components.insert(components.end(), component.begin(), component.end());
  EXPECT_EQ(toHex(chip.process(putKey(components))), "9000");
  EXPECT_EQ(chip.scpKeyVersion(), 0x01);
  EXPECT_EQ(toHex(chip.scpKey(1)), "00112233445566778899AABBCCDDEEFF");

  // The exact command refused with 6982 before the session now succeeds.
  EXPECT_EQ(toHex(chip.process(hex("80E2880008DF2B05108B021000"))), "9000");
  EXPECT_EQ(toHex(chip.process(hex("80E40000094F07A0000000003F0000"))), "6A88") << "no applet yet";
  EXPECT_EQ(toHex(chip.process(hex("80E60C002F0FA00000039654530000000105000000" "10A0000003965453000000010500000000"
                                   "07A0000000003F00010402C9000000"))),
            "9000");
  EXPECT_TRUE(chip.appletInstalled());
  // The command that answered 6A88 with no applet now succeeds and takes the installed applet
  // away.
  EXPECT_EQ(toHex(chip.process(hex("80E40000094F07A0000000003F0000"))), "9000");
  EXPECT_FALSE(chip.appletInstalled());
}

TEST(ChipSecurityDomain, RefusesWrongCryptogramsAndKeys) {
  VirtualChip chip(blankChip());
  chip.setRandomSource(fixed(kCardChallenge));
  chip.process(hex("00A4040000"));
  struct Case {
    std::string name;
    std::string command;
    std::string answer;
  } cases[] = {
      {"EXTERNAL AUTHENTICATE without INITIALIZE UPDATE", kExternalAuthenticate, "6985"},
      {"INITIALIZE UPDATE", kInitializeUpdate, ""},
      {"host cryptogram off by one bit", "8482000010C28A6A8B99435E36EF7C4BFEA794D7D8", "6300"},
      {"the session is gone after a failure", kExternalAuthenticate, "6985"},
      {"INITIALIZE UPDATE again", kInitializeUpdate, ""},
      {"wrong C-MAC", "8482000010C28A6A8B99435E37EF7C4BFEA794D7D9", "6300"},
      {"INITIALIZE UPDATE, unknown key version", "8050300008000102030405060700", "6A88"},
      {"INITIALIZE UPDATE, short challenge", "80500000040001020300", "6700"},
      {"PUT KEY without a session", "80D8008146", "6982"},
  };
  // The cases share one chip in order. Entries with an empty answer only open a fresh session for
  // the case after them, so their answers are not checked.
  for (const Case& c : cases) {
    Bytes got = chip.process(hex(c.command));
    if (!c.answer.empty()) EXPECT_EQ(toHex(got), c.answer) << c.name;
  }
  chip.process(hex(kInitializeUpdate));
  ASSERT_EQ(toHex(chip.process(hex(kExternalAuthenticate))), "9000");
  Bytes bad = hex("8811104533BFD23699FC7C142D20BB1A4A191F033544E1");
  Bytes components;
  for (int i = 0; i < 3; ++i) components.insert(components.end(), bad.begin(), bad.end());
  // With a check value that does not match, the key set stays at factory version FF.
  EXPECT_EQ(toHex(chip.process(putKey(components))), "6A80") << "a wrong check value";
  EXPECT_EQ(chip.scpKeyVersion(), 0xFF);
}

TEST(ChipSecurityDomain, WrongCardCryptogramAndStatusWordFaults) {
  VirtualChip chip(blankChip());
  chip.setRandomSource(fixed(kCardChallenge));
  // Each fault fires once. The StatusWord fault is bound to instruction E6 and replaces its answer
  // with 6A89.
  chip.addFault({ChipFaultKind::WrongCardCryptogram, std::nullopt, 1, 0});
  chip.addFault({ChipFaultKind::StatusWord, uint8_t{0xE6}, 1, 0x6A89});
  Bytes update = chip.process(hex(kInitializeUpdate));
  EXPECT_NE(toHex(Bytes(update.begin() + 21, update.begin() + 29)), "A330F60B35761CBF");
  EXPECT_EQ(toHex(chip.process(hex("80E60C0000"))), "6A89");
  EXPECT_EQ(chip.faultsFired(ChipFaultKind::StatusWord), 1);
  EXPECT_EQ(chip.faultsFired(ChipFaultKind::WrongCardCryptogram), 1);
}

TEST(ChipSecurityDomain, ProvisionedChipKeepsItsAppletSelectedAfterReset) {
  ChipConfig config = blankChip();
  config.state = ChipState::Ready;
  config.scpKeyVersion = 0x01;
  VirtualChip chip(config);
  // A Ready chip starts with the applet selected, so a file select works at once; after the
  // security domain is selected, the same select gets 6D00.
  EXPECT_EQ(toHex(chip.process(hex("00A4020C02011C"))), "9000") << "the applet is selected by default";
  EXPECT_EQ(toHex(chip.process(hex("00A4040000"))), "9000");
  Bytes update = chip.process(hex(kInitializeUpdate));
  EXPECT_EQ(update[10], 0x01);
  EXPECT_EQ(toHex(chip.process(hex("00A4020C02011C"))), "6D00") << "the security domain knows no files";
}

}  // namespace
}  // namespace velqor::chip::test
