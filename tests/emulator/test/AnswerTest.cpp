// Layout of the token's answers, and one token shared between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/emulator/test/MiniClientTest.h"

namespace velqor::emulator {
namespace {

// The answer from handle carries one byte ahead of the wire token, which is skipped before
// decoding. With signAnswers set, the flag must read 2, and the signature must verify under the
// token's public key as SHA-256 over signedPortion. signedPortion runs from the version byte to
// the end of the claims, so the head's first three bytes and the signature itself are not covered.
TEST(EmulatorAnswers, SignedAnswersVerifyUnderTheTokenKey) {
  EmulatorOptions options;
  options.signAnswers = true;
  TokenEmulator token(makeProfile(49, "1.5.0", 0), options);
  MiniClient client(token, "client");
  Bytes raw = token.handle(kHidClaims, client.buildMessage(kHidClaims, "getDeviceInfo", 1, {}, {}, {}));
  ASSERT_FALSE(raw.empty());
  // Drops the leading byte so decodeToken starts at the token's flag byte; decoding the raw bytes
  // would misread the whole head.
  Bytes answer(raw.begin() + 1, raw.end());
  WireToken t;
  ASSERT_TRUE(decodeToken(answer.data(), answer.size(), t));
  EXPECT_EQ(t.signedFlag, 2);
  testing::Key key = testing::keyFromDer(token.tokenPublicKeyDer());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes covered = signedPortion(answer);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, t.signature.data(), t.signature.size(), covered.data(), covered.size()), 1);
  EVP_MD_CTX_free(ctx);
}

// After the challenge, the answer header carries six claims. For sign, claim 41 is absent from the
// header and sits in the encrypted payload with the command's id, 82. Header claims 8, 9 and 14
// are still present, with 9 and 14 holding 16 bytes each.
TEST(EmulatorAnswers, CommandIdTravelsWithThePayloadWhenThereIsOne) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  EXPECT_EQ(token.lastExchange()->answerHeaderClaims.size(), 6u);  // 1, 2, 3, 13, 41, 20
  Reply r = client.sign(token.createEcKey(), Bytes(32, 1));
  EXPECT_EQ(r.header(41), nullptr);
  EXPECT_EQ(r.inPayload(41)->asInt32(), 82);
  ASSERT_NE(r.header(8), nullptr);
  EXPECT_EQ(r.header(8)->number, 1u);
  EXPECT_EQ(r.header(9)->bytes.size(), 16u);
  EXPECT_EQ(r.header(14)->bytes.size(), 16u);
}

// Four threads each sign ten times through their own MiniClient on the same token, so 40 successes
// means that no exchange disturbed another.
TEST(EmulatorAnswers, ThreadsSharingOneTokenAreSerialised) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient setup(token, "client");
  ASSERT_EQ(setup.challenge(), 0);
  // The key is created once, before any thread starts, so every thread signs with the same
  // credential.
  Bytes key = token.createEcKey();
  std::vector<std::thread> threads;
  // Atomic, because all four threads increment it at the same time.
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      MiniClient c(token, "client-" + std::to_string(i));
      // Reuses the session key that setup's challenge agreed on, so these clients send without
      // running a challenge of their own.
      c.setSessionKey(setup.sessionKey());
      for (int n = 0; n < 10; ++n)
        if (c.sign(key, Bytes(32, 2)).code == 0) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace velqor::emulator
