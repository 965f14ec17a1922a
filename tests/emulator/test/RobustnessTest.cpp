// Damaged requests must give a refusal, never a crash or an out-of-bounds read
// (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "tests/emulator/test/MiniClient.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::MiniClient;

TEST(EmulatorRobustness, MutatedRequestsAreRefusedCleanly) {
  // One profile with 0 and one with 1 as the third argument are tried, each against a fresh token
  // and a valid "sign" request built after a successful challenge.
  for (const TokenProfile& profile : {makeProfile(33, "1.2.0", 0), makeProfile(49, "1.5.0", 1)}) {
    TokenEmulator token(profile);
    MiniClient client(token, "client");
    ASSERT_EQ(client.challenge(), 0);
    Bytes key = token.createEcKey();
    ClaimList payload{Claim::blob(71, key), Claim::blob(123, Bytes(32, 1)), Claim::int32(140, 0)};
    Bytes valid = client.buildMessage(kHidClaims, "sign", 82, {}, payload, {});
    // The fixed seed gives the same 3000 mutations on every run. round % 4 rotates the four kinds
    // of damage, so each kind gets 750 rounds.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
      Bytes m = valid;
      switch (round % 4) {
        case 0:  // flip a few bytes
          // The XOR value is 1 to 255 and never 0, so each chosen byte changes. The same index can
          // be picked twice, though, and the second change can undo the first.
          for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) m[rng() % m.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
          break;
        case 1:  // cut short
          // rng() % m.size() is always below the size, so at least one byte is cut, and the
          // message can end up empty.
          m.resize(rng() % m.size());
          break;
        case 2:  // trailing garbage
          for (int i = 0; i < 1 + static_cast<int>(rng() % 8); ++i) m.push_back(static_cast<uint8_t>(rng()));
          break;
        default:  // damage a length field of the head
          // The index is 1, 2, 6 or 7: (rng() % 2) * 5 gives 0 or 5, and rng() % 2 adds 0 or 1.
          // The size check keeps index 7 inside the message.
          if (m.size() > 7) m[1 + (rng() % 2) * 5 + rng() % 2] = static_cast<uint8_t>(rng());
          break;
      }
      Bytes reply = token.handle(kHidClaims, m);
      ASSERT_FALSE(reply.empty());
      // A reply whose first byte is 0 must hold a decodable token after that byte. Any other first
      // byte must be the whole reply, a single status byte.
      if (reply[0] == 0) {
        WireToken answer;
        ASSERT_TRUE(decodeToken(reply.data() + 1, reply.size() - 1, answer));
      } else {
        EXPECT_EQ(reply.size(), 1u);
      }
    }
    // The token still works afterwards.
    EXPECT_EQ(client.sign(key, Bytes(32, 1)).code, 0);
  }
}

TEST(EmulatorRobustness, EmptyAndTinyMessages) {
  TokenEmulator token(makeProfile(33, "1.2.0", 1));
  // Lengths 0 through 11 of filler byte 0x40, on each of the three HID values, must each give one
  // non-zero byte.
  for (uint8_t hid : {kHidClaimsLegacy, kHidClaims, kHidClaimsInterface})
    for (size_t n = 0; n < 12; ++n) {
      Bytes reply = token.handle(hid, Bytes(n, 0x40));
      ASSERT_EQ(reply.size(), 1u);
      EXPECT_NE(reply[0], 0);
    }
}

}  // namespace
}  // namespace velqor::emulator
