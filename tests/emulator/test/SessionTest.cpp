// The session challenge in both forms and the key each profile derives with.
#include <gtest/gtest.h>

#include "tests/emulator/test/MiniClientTest.h"

namespace velqor::emulator {
namespace {

TEST(EmulatorSession, PayloadWithoutSessionOrUnderAnotherKeyFailsToDecrypt) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  MiniClient client(token, "client");
  Bytes ec = token.createEcKey();
  // The client forces a 32-byte key of 7s before any challenge, so the token has no session to
  // decrypt with. After a real challenge, forcing the same key again still fails.
  client.setSessionKey(Bytes(32, 7));
  EXPECT_EQ(client.sign(ec, Bytes(32, 1)).code, codes::kDecryptFailed);
  ASSERT_EQ(client.challenge(), 0);
  client.setSessionKey(Bytes(32, 7));
  EXPECT_EQ(client.sign(ec, Bytes(32, 1)).code, codes::kDecryptFailed);
  // The exchange is recorded as encrypted but not decrypted, so the refusal happens at decryption
  // rather than at an earlier check.
  EXPECT_TRUE(token.lastExchange()->encrypted);
  EXPECT_FALSE(token.lastExchange()->decrypted);
}

TEST(EmulatorSession, StaticKeyTokenNeedsTheIssuersKey) {
  TokenEmulator token(makeProfile(49, "1.4.6", 1));
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  // Static derivation: the secret is ECDH(client identity, token key), whatever ephemeral key was sent.
  testing::Key tokenKey = testing::keyFromDer(token.tokenPublicKeyDer());
  EXPECT_EQ(token.sessionKey(), testing::derive(client.identity(), tokenKey.get()));
  // After the issuer is removed, a new challenge fails with kUnknownIssuer and the token reports
  // no session. The session set up by the earlier challenge is not kept.
  token.removeIssuer("client");
  EXPECT_EQ(client.challenge(), codes::kUnknownIssuer);
  EXPECT_FALSE(token.hasSession());
}

// With makeProfile(33, "1.4.9", 1), the token's session key differs from the static ECDH value but
// equals the client's. So it must come from the ephemeral key the client sent.
TEST(EmulatorSession, EphemeralKeyTokenUsesTheSentKey) {
  TokenEmulator token(makeProfile(33, "1.4.9", 1));
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  testing::Key tokenKey = testing::keyFromDer(token.tokenPublicKeyDer());
  EXPECT_NE(token.sessionKey(), testing::derive(client.identity(), tokenKey.get()));
  EXPECT_EQ(token.sessionKey(), client.sessionKey());
}

TEST(EmulatorSession, CurrentChallengeNeedsItsIdAndClaim20) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  MiniClient client(token, "client");
  Bytes hostKey = testing::spki(testing::newP256().get());
  // The key is sent under claim 45 with number 2 and refused as kBadRequest. Sent under claim 20
  // with no number, it is refused as kUnknownCommand. Both the number and claim 20 are needed.
  EXPECT_EQ(client.send("challenge", 2, {Claim::blob(45, hostKey)}).code, codes::kBadRequest);
  EXPECT_EQ(client.send("challenge", std::nullopt, {Claim::blob(20, hostKey)}).code, codes::kUnknownCommand);
}

TEST(EmulatorSession, LegacyChallengeWithoutClaim45KeepsTheCertificateKey) {
  EmulatorOptions options;
  // The legacy challenge is set not to return a key, and the device certificate is generated
  // before the client connects. Client and token must still agree on the session key, and a later
  // sign must succeed.
  options.legacyChallengeReturnsKey = false;
  TokenEmulator token(makeProfile(33, "1.1.0", 0), options);
  Bytes cert = token.generateDeviceCertificate();
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  EXPECT_EQ(token.lastExchange()->answerHeaderClaims.size(), 4u);  // 1, 2, 3, 13 only: no id was sent
  EXPECT_EQ(client.sessionKey(), token.sessionKey());
  Reply r = client.sign(token.createEcKey(), Bytes(32, 3));
  EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace velqor::emulator
