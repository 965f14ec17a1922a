/*
 * Tests the SCP03 INITIALIZE UPDATE builder and answer parser. The command is built only from an
 * 8-byte host challenge and ends with key version zero. The parser splits an answer into
 * diversification data, key version, protocol, parameter, card challenge, cryptogram and an
 * optional sequence counter. A sweep over lengths fixes the 29-byte minimum and the 32-byte point
 * where the counter appears.
 */
#include "card/Scp03InitializeUpdate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // Reads two characters per byte; an odd trailing character is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Diversification data, key version FF, protocol 03, i 70, card challenge, card cryptogram,
// sequence counter.
const Bytes kAnswer = fromHex(
    "00010203040506070809"
    "FF0370"
    "1011121314151617"
    "A330F60B35761CBF"
    "00002A");

TEST(Scp03InitializeUpdate, CommandCarriesTheHostChallengeAndKeyVersionZero) {
  EXPECT_EQ(scp03::buildInitializeUpdate(fromHex("0001020304050607")),
            fromHex("80500000080001020304050607" "00"));
  // A challenge of 7 or 9 bytes yields an empty command instead of a wrong Lc.
  EXPECT_TRUE(scp03::buildInitializeUpdate(Bytes(7, 1)).empty());
  EXPECT_TRUE(scp03::buildInitializeUpdate(Bytes(9, 1)).empty());
}

TEST(Scp03InitializeUpdate, FieldsOfAFullAnswer) {
  const auto response = scp03::parseInitializeUpdateResponse(kAnswer.data(), kAnswer.size());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->keyDiversificationData, fromHex("00010203040506070809"));
  EXPECT_EQ(response->keyVersion, 0xFF);
  EXPECT_EQ(response->protocol, 0x03);
  EXPECT_EQ(response->parameter, 0x70);
  EXPECT_EQ(response->cardChallenge, fromHex("1011121314151617"));
  EXPECT_EQ(response->cardCryptogram, fromHex("A330F60B35761CBF"));
  EXPECT_EQ(response->sequenceCounter, fromHex("00002A"));
}

// Every length from empty to past the sequence counter: under 29 bytes nothing, from 29 the
// fields, from 32 the sequence counter too.
TEST(Scp03InitializeUpdate, LengthsTable) {
  Bytes longer = kAnswer;
  longer.push_back(0xEE);
  // Lengths 0 to 33: 29 is 10 + 3 + 8 + 8 bytes, 32 adds the 3-byte counter, and the extra byte at
  // 33 changes nothing.
  for (size_t length = 0; length <= longer.size(); ++length) {
    const auto response = scp03::parseInitializeUpdateResponse(longer.data(), length);
    EXPECT_EQ(response.has_value(), length >= 29) << length;
    if (!response) continue;
    EXPECT_EQ(response->cardCryptogram, fromHex("A330F60B35761CBF")) << length;
    EXPECT_EQ(response->sequenceCounter.size(), length >= 32 ? 3u : 0u) << length;
  }
  // A null buffer gives no result even when the stated length is large enough.
  EXPECT_FALSE(scp03::parseInitializeUpdateResponse(nullptr, 40).has_value());
}

}  // namespace
