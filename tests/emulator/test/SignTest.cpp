// "sign": DigestInfo wrapping for RSA, raw r || s for EC, credentials and passwords.
#include <gtest/gtest.h>

#include "tests/emulator/test/MiniClientTest.h"
#include "tests/emulator/test/SignatureCheck.h"

namespace velqor::emulator {
namespace {

TEST(EmulatorSign, RsaWrapsEachKnownHashLengthInItsDigestInfo) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  // One 2048-bit RSA key signs hashes of 16, 20, 32, 48 and 64 bytes. verifyRsaHash picks the
  // DigestInfo by hash length, so each success shows the token wrapped the hash in the matching
  // one.
  Bytes key = token.createRsaKey(2048);
  Bytes spki = token.credentialPublicKeyDer(key);
  for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    Bytes hash = testing::digestOf(md, "text");
    Reply r = client.sign(key, hash);
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(testing::verifyRsaHash(spki, hash, r.inPayload(182)->bytes)) << hash.size();
  }
  // 36 bytes matches none of the five lengths. rsaRecover must give back exactly these bytes with
  // no DigestInfo around them.
  Bytes odd(36, 0x5C);  // MD5 || SHA-1 style input: signed as given
  Reply r = client.sign(key, odd);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(testing::rsaRecover(spki, r.inPayload(182)->bytes), odd);
}

TEST(EmulatorSign, EcSignaturesAreRawRAndSOfTheCurveSize) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  Bytes hash = testing::digestOf(EVP_sha384(), "text");
  // The expected size is twice the coordinate length: 2 × 32, 2 × 48 and 2 × 66 bytes for P-256,
  // P-384 and P-521. All three curves sign the same SHA-384 digest.
  for (auto [curve, size] : {std::pair<const char*, size_t>{"P-256", 64}, {"P-384", 96}, {"P-521", 132}}) {
    Bytes key = token.createEcKey(curve);
    Reply r = client.sign(key, hash);
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.inPayload(182)->bytes.size(), size) << curve;
    EXPECT_TRUE(testing::verifyEcRaw(token.credentialPublicKeyDer(key), hash, r.inPayload(182)->bytes)) << curve;
  }
}

TEST(EmulatorSign, UnknownCredentialAndMissingClaims) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  // A 16-byte id of 9s names no credential. The following request over kHidClaimsInterface carries
  // only claim 140, with no key or hash claim, and is refused as a bad request.
  EXPECT_EQ(client.sign(Bytes(16, 9), Bytes(32, 1)).code, codes::kUnknownCredential);
  SendOptions opt;
  opt.hid = kHidClaimsInterface;
  EXPECT_EQ(client.send("sign", 82, {}, {Claim::int32(140, 0)}, opt).code, codes::kBadRequest);
}

TEST(EmulatorSign, PasswordChecksCountRetriesAndLock) {
  EmulatorOptions options;
  // The limit is 3. A wrong password lowers the count to 2, and a right one restores it to 3.
  options.passwordRetryLimit = 3;
  TokenEmulator token(makeProfile(49, "1.5.0", 1), options);
  token.setUserPassword("right");
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  Bytes key = token.createEcKey();
  EXPECT_EQ(client.sign(key, Bytes(32, 1), "wrong").code, codes::kWrongPassword);
  EXPECT_EQ(token.userRetriesLeft(), 2);
  EXPECT_EQ(client.sign(key, Bytes(32, 1), "right").code, 0);
  EXPECT_EQ(token.userRetriesLeft(), 3);
  EXPECT_EQ(client.sign(key, Bytes(32, 1), "wrong").code, codes::kWrongPassword);
  EXPECT_EQ(client.sign(key, Bytes(32, 1), "wrong").code, codes::kWrongPassword);
  // The third wrong password in a row uses up the last retry and already answers kPasswordLocked.
  // After that, even the right password is refused.
  EXPECT_EQ(client.sign(key, Bytes(32, 1), "wrong").code, codes::kPasswordLocked);
  EXPECT_EQ(client.sign(key, Bytes(32, 1), "right").code, codes::kPasswordLocked);
  Reply info = client.send("getDeviceInfo", 1);
  // Once locked, getDeviceInfo reports 0 in header claim 57, matching the retries left.
  EXPECT_EQ(info.header(57)->number, 0u);
}

TEST(EmulatorKeys, ImportedKeysSignLikeMadeOnes) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  ASSERT_EQ(client.challenge(), 0);
  testing::Key ec = testing::newP256();
  unsigned char* der = nullptr;
  // i2d_PrivateKey with a null buffer allocates the DER itself. The bytes are copied into a Bytes
  // value before OPENSSL_free.
  int len = i2d_PrivateKey(ec.get(), &der);
  Bytes id = token.importKey(Bytes(der, der + len));
  OPENSSL_free(der);
  ASSERT_EQ(id.size(), 16u);
  // The imported key must keep its public half: the token's SPKI equals the one computed from the
  // original key. A signature by the 16-byte id must verify against it.
  EXPECT_EQ(token.credentialPublicKeyDer(id), testing::spki(ec.get()));
  Bytes hash(32, 4);
  EXPECT_TRUE(testing::verifyEcRaw(testing::spki(ec.get()), hash, client.sign(id, hash).inPayload(182)->bytes));
  // Three bytes that are not a key give an empty id instead of a credential.
  EXPECT_TRUE(token.importKey(Bytes{1, 2, 3}).empty());
}

}  // namespace
}  // namespace velqor::emulator
