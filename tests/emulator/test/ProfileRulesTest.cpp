/*
 * Pins the profile rules to fixed expectations. A table of product and firmware pairs is run
 * through requiresSignedRequests, usesStaticSessionKey and usesLegacyChallenge. Plain tests then
 * check how firmware strings compare and turn into numbers, when the pad byte is expected, and
 * that standardProfiles gives 24 profiles with distinct serials and labels.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/emulator/TokenProfile.h"

namespace velqor::emulator {
namespace {

// One row of the expected rule table: the product and firmware fed to makeProfile, and what each
// of the three rule functions must return.
struct RuleCase {
  uint32_t product;
  const char* firmware;
  bool signedRequests;
  bool staticKey;
  bool legacy;
};

class EmulatorProfileRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(EmulatorProfileRules, FollowProductAndFirmware) {
  const RuleCase& c = GetParam();
  TokenProfile p = makeProfile(c.product, c.firmware, 1);
  EXPECT_EQ(requiresSignedRequests(p), c.signedRequests);
  EXPECT_EQ(usesStaticSessionKey(p), c.staticKey);
  EXPECT_EQ(usesLegacyChallenge(p), c.legacy);
}

// Product 49 switches to unsigned requests and a static session key at 1.4.6, product 33 only at
// 1.5.0, and in every row these two flags are opposite. "1.10.0" counts as legacy because
// firmwareNumber reads it as 1.1.
INSTANTIATE_TEST_SUITE_P(Table, EmulatorProfileRules,
                         ::testing::Values(RuleCase{33, "1.1.0", true, false, true},
                                           RuleCase{33, "1.2.0", true, false, false},
                                           RuleCase{33, "1.4.5", true, false, false},
                                           RuleCase{33, "1.4.6", true, false, false},
                                           RuleCase{33, "1.4.7", true, false, false},
                                           RuleCase{33, "1.4.9", true, false, false},
                                           RuleCase{33, "1.5.0", false, true, false},
                                           RuleCase{33, "1.10.0", false, true, true},
                                           RuleCase{49, "1.1.0", true, false, true},
                                           RuleCase{49, "1.4.5", true, false, false},
                                           RuleCase{49, "1.4.6", false, true, false},
                                           RuleCase{49, "1.4.7", false, true, false},
                                           RuleCase{49, "1.5.0", false, true, false},
                                           RuleCase{48, "1.4.9", true, false, false}));

TEST(EmulatorProfile, FirmwareComparison) {
  // Components compare as numbers, so 4.6 is below 4.10. A missing component counts as 0, which
  // makes "1.4" equal "1.4.0" and "" equal "0".
  EXPECT_EQ(compareFirmware("1.4.6", "1.4.10"), -1);
  EXPECT_EQ(compareFirmware("1.5", "1.4.9"), 1);
  EXPECT_EQ(compareFirmware("1.4", "1.4.0"), 0);
  EXPECT_EQ(compareFirmware("", "0"), 0);
  EXPECT_DOUBLE_EQ(firmwareNumber("1.4.6"), 1.4);
  EXPECT_DOUBLE_EQ(firmwareNumber("1.10.0"), 1.1);
}

TEST(EmulatorProfile, PadByteOnlyForCardFamilyAtTheReportBoundary) {
  // 47 and 111 are both 47 modulo 64, the length that gets a pad on product 49; product 33 does
  // not get one at that length.
  EXPECT_TRUE(expectsPadByte(makeProfile(49, "1.4.6", 1), 47));
  EXPECT_FALSE(expectsPadByte(makeProfile(49, "1.4.6", 1), 46));
  EXPECT_TRUE(expectsPadByte(makeProfile(49, "1.4.6", 1), 111));
  EXPECT_FALSE(expectsPadByte(makeProfile(33, "1.4.6", 1), 47));
}

TEST(EmulatorProfile, StandardProfilesCoverTheMatrixWithDistinctSerials) {
  std::vector<TokenProfile> all = standardProfiles();
  EXPECT_EQ(all.size(), 24u);
  std::set<std::string> serials, labels;
  for (const TokenProfile& p : all) {
    serials.insert(p.serial);
    labels.insert(profileLabel(p));
    // The labels name the instances of the parameterised test, so they must be unique as well as
    // the serials.
    EXPECT_LT(p.serial.size(), 32u);
  }
  EXPECT_EQ(serials.size(), 24u);
  EXPECT_EQ(labels.size(), 24u);
}

}  // namespace
}  // namespace velqor::emulator
