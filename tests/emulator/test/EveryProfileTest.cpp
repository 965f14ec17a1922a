// The whole road a host takes, on every test profile, done by the minimal client.
#include <gtest/gtest.h>

#include "tests/emulator/test/MiniClientTest.h"
#include "tests/emulator/test/SignatureCheck.h"

namespace velqor::emulator {
namespace {

class EmulatorEveryProfile : public ::testing::TestWithParam<TokenProfile> {};

// The whole road a host takes, done by the minimal client: challenge, device
// information, then signatures checked by OpenSSL.
TEST_P(EmulatorEveryProfile, ChallengeThenSignWithRsaAndEc) {
  TokenEmulator token(GetParam());
  token.generateDeviceCertificate();
  MiniClient client(token, "client.example.test");

  Reply info = client.send("getDeviceInfo", 1);
  ASSERT_EQ(info.code, 0);
  EXPECT_EQ(info.header(42)->asText(), GetParam().projectId);
  EXPECT_EQ(info.header(84)->asText(), GetParam().firmware);
  EXPECT_EQ(info.header(41)->asInt32(), 1);

  ASSERT_EQ(client.challenge(), 0);
  ASSERT_TRUE(token.hasSession());
  EXPECT_EQ(client.sessionKey(), token.sessionKey());

  Bytes hash = testing::digestOf(EVP_sha256(), "document");
  Bytes rsa = token.createRsaKey(2048);
  Reply r = client.sign(rsa, hash);
  ASSERT_EQ(r.code, 0);
  ASSERT_TRUE(r.payloadOpened);
  EXPECT_EQ(r.inPayload(41)->asInt32(), 82);
  EXPECT_TRUE(testing::verifyRsaHash(token.credentialPublicKeyDer(rsa), hash, r.inPayload(182)->bytes));

  Bytes ec = token.createEcKey("P-256");
  Reply e = client.sign(ec, hash);
  ASSERT_EQ(e.code, 0);
  ASSERT_EQ(e.inPayload(182)->bytes.size(), 64u);
  EXPECT_TRUE(testing::verifyEcRaw(token.credentialPublicKeyDer(ec), hash, e.inPayload(182)->bytes));

  ExchangeRecord last = *token.lastExchange();
  EXPECT_TRUE(last.decrypted);
  EXPECT_EQ(last.signedFlag, requiresSignedRequests(GetParam()) ? 2 : 0);
  EXPECT_EQ(last.signatureValid, requiresSignedRequests(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, EmulatorEveryProfile, ::testing::ValuesIn(standardProfiles()),
                         [](const auto& info) { return profileLabel(info.param); });

void appendText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A request written byte by byte, so that the token's reading is pinned without its own encoder.
TEST(EmulatorFixedBytes, HandWrittenDeviceInfoRequest) {
  EmulatorOptions options;
  options.maxClockSkewSeconds = 0;  // the request carries the fixed time 1.250 s after the epoch
  TokenProfile profile = makeProfile(49, "1.5.0", 1);
  ASSERT_EQ(profile.serial, "VKEMU49150L");
  TokenEmulator token(profile, options);
  token.registerIssuer("c", testing::spki(testing::newP256().get()));

  Bytes m{0x01, 0x6F, 0x00, 0x01, 0x00, 0x07, 0x6A, 0x00};  // LE, L = 111, v1, unsigned, 7 claims, T = 106
  Bytes claims{0x29, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00,  // 41 = 1 (signed 32-bit)
               0x01, 0x00, 0x60, 0x01, 0x00, 'c', 0x00,    // 1 = "c"
               0x02, 0x00, 0x60, 0x0D, 0x00};              // 2 = "getDeviceInfo"
  appendText(claims, "getDeviceInfo");
  claims.push_back(0);
  claims.insert(claims.end(), {0x03, 0x00, 0x60, 0x0B, 0x00});
  appendText(claims, "VKEMU49150L");
  claims.push_back(0);
  claims.insert(claims.end(), {0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,    // 6 = 1 s
                               0x11, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00,    // 17 = 250 ms
                               0x07, 0x00, 0x60, 0x24, 0x00});
  appendText(claims, "0f8fad5b-d9cb-469f-a165-70867728950e");
  claims.push_back(0);
  ASSERT_EQ(claims.size(), 0x6Au);
  m.insert(m.end(), claims.begin(), claims.end());

  Bytes reply = token.handle(kHidClaims, m);
  ASSERT_GE(reply.size(), 9u);
  EXPECT_EQ(reply[0], 0);  // status byte
  EXPECT_EQ(reply[1], 1);  // the answer in the token's byte order
  EXPECT_EQ(reply[4], 1);  // version
  EXPECT_EQ(reply[5], 0);  // unsigned
  size_t length = reply[2] | (reply[3] << 8);
  EXPECT_EQ(length + 3, reply.size() - 1);
  ExchangeRecord seen = *token.lastExchange();
  EXPECT_EQ(seen.commandName, "getDeviceInfo");
  EXPECT_EQ(seen.issuer, "c");
  EXPECT_EQ(seen.responseCode, 0);
  EXPECT_EQ(findClaim(seen.headerClaims, 17)->number, 250u);
  const Claim* code = findClaim(seen.answerHeaderClaims, 13);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->type, kTypeUInt32);
  // Claim 1 of the answer, straight after the head: tag 1, type 96, length, text.
  EXPECT_EQ(Bytes(reply.begin() + 9, reply.begin() + 12), (Bytes{0x01, 0x00, 0x60}));
}

}  // namespace
}  // namespace velqor::emulator
