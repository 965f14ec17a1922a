// Command bytes, the 0x40 prefix, the pad byte and the byte order of requests.
#include <gtest/gtest.h>

#include "tests/emulator/EmulatorBus.h"
#include "tests/emulator/test/MiniClientTest.h"

namespace velqor::emulator {
namespace {

// The third argument of makeProfile sets the byte order the token reports, 0 or 1. A HID command
// byte the token doesn't know, here 0x42, gets an empty answer.
TEST(EmulatorMessageLayer, FirmwareAndByteOrderQueries) {
  TokenEmulator big(makeProfile(33, "1.4.6", 0));
  TokenEmulator little(makeProfile(49, "1.5.0", 1));
  EXPECT_EQ(big.handle(kHidFirmwareVersion, {}), (Bytes{'1', '.', '4', '.', '6'}));
  EXPECT_EQ(big.handle(kHidByteOrder, {}), Bytes{0});
  EXPECT_EQ(little.handle(kHidByteOrder, {}), Bytes{1});
  EXPECT_TRUE(little.handle(0x42, {1, 2, 3}).empty());
}

// Firmware 1.2.0 is below 1.3, so the legacy command byte is accepted, but only with kLegacyPrefix
// in front; without it, the token answers with the single malformed status byte.
TEST(EmulatorMessageLayer, LegacyCommandNeedsThePrefix) {
  TokenEmulator token(makeProfile(33, "1.2.0", 1));
  MiniClient client(token, "client");
  Bytes message = client.buildMessage(kHidClaimsLegacy, "getDeviceInfo", 1, {}, {}, {});
  ASSERT_EQ(message[0], kLegacyPrefix);
  Reply ok = client.readReply(token.handle(kHidClaimsLegacy, message));
  EXPECT_EQ(ok.code, 0);
  EXPECT_TRUE(token.lastExchange()->prefixed);
  message.erase(message.begin());
  EXPECT_EQ(token.handle(kHidClaimsLegacy, message), Bytes{codes::kStatusMalformed});
  // The same bytes without a prefix are right for 0xD6.
  EXPECT_EQ(client.readReply(token.handle(kHidClaims, message)).code, 0);
}

// Grows a string claim until the message length hits the pad rule's boundary. The
// message is built once per try (signatures vary in length), then padded here.
Bytes messageOfLength(MiniClient& client, const TokenProfile& profile, size_t wanted, bool pad) {
  // skipPadByte stops buildMessage from padding, so this function decides. filler runs from 0 to
  // 99 four times over, because each build signs afresh and the same filler can land on another
  // length. An empty result means no try matched wanted modulo 64.
  SendOptions opt;
  opt.skipPadByte = true;
  for (size_t filler = 0; filler < 400; ++filler) {
    ClaimList header{Claim::text(500, std::string(filler % 100, 'x'))};
    Bytes message = client.buildMessage(kHidClaims, "getDeviceInfo", 1, header, {}, opt);
    if (message.size() % 64 != wanted % 64) continue;
    if (pad && expectsPadByte(profile, message.size())) message.push_back(0);
    return message;
  }
  return {};
}

TEST(EmulatorMessageLayer, PadByteRuleOfTheCardFamily) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  // At 47 modulo 64 the card family expects a pad, so the padded message is 48 modulo 64 and the
  // token marks it padded; the same length without the pad is refused.
  Bytes padded = messageOfLength(client, token.profile(), 47, true);
  ASSERT_EQ(padded.size() % 64, 48u);
  EXPECT_EQ(client.readReply(token.handle(kHidClaims, padded)).code, 0);
  EXPECT_TRUE(token.lastExchange()->padded);

  Bytes unpadded = messageOfLength(client, token.profile(), 47, false);
  EXPECT_EQ(token.handle(kHidClaims, unpadded), Bytes{codes::kStatusMalformed});

  // At 46 modulo 64 the rule adds nothing, so one extra zero byte makes the message malformed.
  Bytes extra = messageOfLength(client, token.profile(), 46, true);
  ASSERT_EQ(extra.size() % 64, 46u);
  EXPECT_EQ(client.readReply(token.handle(kHidClaims, extra)).code, 0);
  extra.push_back(0);  // a zero byte where the rule adds none
  EXPECT_EQ(token.handle(kHidClaims, extra), Bytes{codes::kStatusMalformed});
}

TEST(EmulatorMessageLayer, ProductThirtyThreeNeverTakesAPadByte) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  MiniClient client(token, "client");
  // Product 33 takes no pad at 47, so the message stays at 47 modulo 64 and is still accepted.
  Bytes message = messageOfLength(client, token.profile(), 47, true);
  ASSERT_EQ(message.size() % 64, 47u);
  EXPECT_EQ(client.readReply(token.handle(kHidClaims, message)).code, 0);
}

TEST(EmulatorMessageLayer, RequestInTheWrongByteOrderIsRefused) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  Bytes message = client.buildMessage(kHidClaims, "getDeviceInfo", 1, {}, {}, {});
  // The token is decoded, only its byte order is flipped to 0, and it is re-encoded, so on this
  // little-endian token the refusal comes from the order alone.
  WireToken t;
  ASSERT_TRUE(decodeToken(message.data(), message.size(), t));
  t.byteOrder = 0;
  EXPECT_EQ(token.handle(kHidClaims, encodeToken(t)), Bytes{codes::kStatusWrongByteOrder});
}

TEST(EmulatorMessageLayer, LegacyCommandByteOnlyBelowFirmware13) {
  // firmwareNumber reads "1.10.0" as 1.1, so it counts as below 1.3 and keeps the legacy byte. In
  // every case the unprefixed bytes go through on kHidClaims and kHidClaimsInterface.
  for (auto [firmware, accepted] : {std::pair<const char*, bool>{"1.2.0", true}, {"1.10.0", true}, {"1.3.0", false},
                                    {"1.4.6", false}}) {
    TokenEmulator token(makeProfile(33, firmware, 1));
    MiniClient client(token, "client");
    Bytes message = client.buildMessage(kHidClaimsLegacy, "getDeviceInfo", 1, {}, {}, {});
    EXPECT_EQ(!token.handle(kHidClaimsLegacy, message).empty(), accepted) << firmware;
    message.erase(message.begin());
    EXPECT_EQ(client.readReply(token.handle(kHidClaims, message)).code, 0) << firmware;
    EXPECT_EQ(client.readReply(token.handle(kHidClaimsInterface, message)).code, 0) << firmware;
  }
}

TEST(EmulatorBusTest, FindsTokensBySerialAndProduct) {
  EmulatorBus bus;
  // attach returns the handle that find compares against. serials(33) lists only the product 33
  // token, and after detach the bus answers that serial with empty bytes.
  auto a = bus.attach(makeProfile(33, "1.4.6", 1));
  auto b = bus.attach(makeProfile(49, "1.5.0", 0));
  EXPECT_EQ(bus.find(b->profile().serial), b);
  EXPECT_EQ(bus.serials(33), std::vector<std::string>{a->profile().serial});
  EXPECT_EQ(bus.handle(a->profile().serial, kHidByteOrder, {}), Bytes{1});
  bus.detach(a->profile().serial);
  EXPECT_TRUE(bus.handle(a->profile().serial, kHidByteOrder, {}).empty());
  EXPECT_EQ(bus.tokens().size(), 1u);
}

}  // namespace
}  // namespace velqor::emulator
