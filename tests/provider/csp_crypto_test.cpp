// CryptoAPI signing, verification, encryption and decryption against the fake core: the key pair
// a signature uses, byte order both ways, the PIN and its single-sign-on retry, a token pulled
// while signing, and session keys with their own IVs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "provider/CspObjects.h"
#include "tests/provider/CspFixture.h"

namespace tests {
namespace {

// Drives the provider's signing, verification, encryption and decryption entry points against the
// fake core. SetUp adds three more key pairs to the fake token before each test. Each test builds
// a hash with hashOf, reads its value with hashValue, then signs or verifies it on the fixture's
// context or on a context acquired per container id. The prompt object supplies PIN answers and
// counts how often it is asked, while giveThePin sets the PIN directly. Expected signatures are
// rebuilt with fakeSignature and reversed, because the provider hands back the fake's bytes in the
// opposite order.
class CspCrypto : public CspFixture {
 protected:
  void SetUp() override {
    CspFixture::SetUp();
    // Adds key pairs for containers 0x44, 0x55 and 0x66 under the fixture's token serial. Their
    // second arguments, 3, 4 and 1, are the algorithm codes that SignatureSizeByAlgorithmCode
    // pairs with those containers.
    auto& pairs = fake::core().keyPairs[kFakeSerial];
    pairs.push_back(fake::makeKeyPair(0x44, 3, 1));
    pairs.push_back(fake::makeKeyPair(0x55, 4, 1));
    pairs.push_back(fake::makeKeyPair(0x66, 1, 1));
  }
  // Failures are only recorded with EXPECT, so the caller still gets a handle back and must
  // destroy it.
  HCRYPTHASH hashOf(HCRYPTPROV on, const std::string& text, ALG_ID algorithm = CALG_SHA_256) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(provider::CPCreateHash(on, algorithm, 0, 0, &hash));
    EXPECT_TRUE(provider::CPHashData(on, hash, reinterpret_cast<const BYTE*>(text.data()),
                                     static_cast<DWORD>(text.size()), 0));
    return hash;
  }
  // Sets the PIN through PP_SIGNATURE_PIN, bypassing the prompt, so signs later in the test need
  // no queued answer. The ASSERT only returns from this helper on failure; it does not end the
  // test.
  void giveThePin(HCRYPTPROV on) {
    ASSERT_TRUE(provider::CPSetProvParam(on, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  }
  // The fake's signature of a hash value with a key pair of that public-key length.
  static std::vector<BYTE> fakeSignature(const std::vector<BYTE>& value, size_t length) {
    std::vector<BYTE> out(length);
    // The hash value repeats every value.size() bytes, XORed with the position. For example, value
    // {0x10, 0x20} with length 4 gives 0x10, 0x21, 0x12, 0x23.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<BYTE>(value[i % value.size()] ^ i);
    return out;
  }
  std::vector<BYTE> hashValue(HCRYPTPROV on, HCRYPTHASH hash) {
    // 64 bytes is room for a SHA-512 value, the largest the tests use; the vector is then cut to
    // the length the provider wrote.
    std::vector<BYTE> value(64);
    DWORD length = 64;
    EXPECT_TRUE(provider::CPGetHashParam(on, hash, HP_HASHVAL, value.data(), &length, 0));
    value.resize(length);
    return value;
  }
};

TEST_F(CspCrypto, SignatureSizeByAlgorithmCode) {
  const struct {
    uint8_t container;
    uint32_t algorithm;
    DWORD size;
  } rows[] = {{0x66, 1, 256}, {kRsaId, 2, 256}, {0x44, 3, 384}, {0x55, 4, 512}, {kEcId, 5, 256}};
  for (const auto& row : rows) {
    HCRYPTPROV on = 0;
    ASSERT_TRUE(provider::CPAcquireContext(&on, idText(row.container).c_str(), 0, vtable()));
    HCRYPTHASH hash = hashOf(on, "sized");
    DWORD length = 0;
    // A null buffer makes this a size query: it fills length, and per the checks after the loop it
    // neither prompts nor calls the fake's sign.
    EXPECT_TRUE(provider::CPSignHash(on, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
    EXPECT_EQ(length, row.size) << int(row.container);
    EXPECT_EQ(provider::cspSignatureSize(row.algorithm), row.size);
    EXPECT_TRUE(provider::CPDestroyHash(on, hash));
    EXPECT_TRUE(provider::CPReleaseContext(on, 0));
  }
  EXPECT_EQ(prompt->asked(), 0) << "a size query asks no PIN";
  EXPECT_EQ(fake::core().signCalls, 0);
}

TEST_F(CspCrypto, SignaturesComeReversedAndReuseTheHashKeyPair) {
  HCRYPTHASH hash = hashOf(context, "abc");
  std::vector<BYTE> value = hashValue(context, hash);
  // Queues one PIN answer; the short-buffer call below must not use it up.
  prompt->answer({"1234"});
  std::vector<BYTE> signature(256);
  // 255 is one byte short of a 2048-bit signature. The call reports ERROR_MORE_DATA, sets length
  // to 256 and never reaches the token.
  DWORD length = 255;
  EXPECT_FAILS_WITH(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length),
                    ERROR_MORE_DATA);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(fake::core().signCalls, 0);
  ASSERT_TRUE(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(prompt->asked(), 1);
  std::vector<BYTE> expected = fakeSignature(value, 256);
  // The caller gets the signature in the reverse of the fake's byte order, so the expected bytes
  // are reversed too.
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(signature, expected);
  // Signing the same hash again must pick the same key pair and must not ask for the PIN again.
  ASSERT_TRUE(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(signature, expected) << "the same value, the same key pair";
  EXPECT_EQ(prompt->asked(), 1) << "the accepted PIN serves the next signature";
  EXPECT_TRUE(provider::CPDestroyHash(context, hash));
}

TEST_F(CspCrypto, OnlyTheContainersOwnKeyPairSigns) {
  HCRYPTPROV decrypting = 0;
  // kSmallId's container holds only a decryption key pair, so AT_SIGNATURE there fails with
  // NTE_NO_KEY, even for a size query.
  ASSERT_TRUE(provider::CPAcquireContext(&decrypting, idText(kSmallId).c_str(), 0, vtable()));
  HCRYPTHASH hash = hashOf(decrypting, "abc");
  DWORD length = 0;
  EXPECT_FAILS_WITH(provider::CPSignHash(decrypting, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length), NTE_NO_KEY);
  EXPECT_TRUE(provider::CPDestroyHash(decrypting, hash));
  EXPECT_TRUE(provider::CPReleaseContext(decrypting, 0));

  HCRYPTPROV unnamed = 0;
  // With a null container name the signature comes from the token's first signing key pair. It is
  // 256 bytes long even though the buffer offered 512.
  ASSERT_TRUE(provider::CPAcquireContext(&unnamed, nullptr, 0, vtable()));
  giveThePin(unnamed);
  hash = hashOf(unnamed, "abc");
  std::vector<BYTE> signature(512);
  length = 512;
  ASSERT_TRUE(provider::CPSignHash(unnamed, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(length, 256u) << "the token's first key pair that signs: the RSA-2048 one";
  EXPECT_TRUE(provider::CPDestroyHash(unnamed, hash));
  EXPECT_TRUE(provider::CPReleaseContext(unnamed, 0));
}

TEST_F(CspCrypto, ExpiredSingleSignOnPromptsOnceMore) {
  giveThePin(context);
  const struct {
    std::deque<int> results;
    bool signs;
  } cases[] = {{{49}, true}, {{49, 49}, false}, {{5}, false}};
  for (const auto& c : cases) {
    fake::core().signResults = c.results;
    int askedBefore = prompt->asked();
    prompt->answer({"1234"});
    HCRYPTHASH hash = hashOf(context, "again");
    std::vector<BYTE> signature(256);
    DWORD length = 256;
    if (c.signs) {
      EXPECT_TRUE(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
    } else {
      EXPECT_FAILS_WITH(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length),
                        NTE_PROVIDER_DLL_FAIL);
    }
    // Exactly one prompt is expected when the first result is 49, and none otherwise.
    EXPECT_EQ(prompt->asked() - askedBefore, c.results.front() == 49 ? 1 : 0);
    EXPECT_TRUE(provider::CPDestroyHash(context, hash));
    // Each case starts from a set PIN, the same state the first case had.
    giveThePin(context);
  }
}

TEST_F(CspCrypto, ACancelledPromptIsNteFail) {
  // An empty answer is the cancelled prompt. The sign fails with NTE_FAIL before the fake's sign
  // is ever called.
  prompt->answer({""});
  HCRYPTHASH hash = hashOf(context, "abc");
  std::vector<BYTE> signature(256);
  DWORD length = 256;
  EXPECT_FAILS_WITH(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length),
                    NTE_FAIL);
  EXPECT_EQ(fake::core().signCalls, 0);
  EXPECT_TRUE(provider::CPDestroyHash(context, hash));
}

TEST_F(CspCrypto, ATokenPulledWhileSigning) {
  giveThePin(context);
  // Runs inside the fake's sign and empties its tokens and key pairs under the fake's own mutex,
  // as a token pulled mid-operation would.
  fake::core().duringSign = [] {
    std::lock_guard<std::mutex> hold(fake::core().mutex);
    fake::core().tokens.clear();
    fake::core().keyPairs.clear();
  };
  HCRYPTHASH hash = hashOf(context, "pulled");
  std::vector<BYTE> signature(256, 0);
  DWORD length = 256;
  EXPECT_FAILS_WITH(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length),
                    NTE_PROVIDER_DLL_FAIL);
  // The caller's buffer must stay all zero: no partial signature is copied out on this failure.
  EXPECT_EQ(signature, std::vector<BYTE>(256, 0)) << "nothing reaches the caller";
  EXPECT_TRUE(provider::CPDestroyHash(context, hash));
}

TEST_F(CspCrypto, VerificationTakesTheSignatureReversed) {
  HCRYPTKEY key = 0;
  ASSERT_TRUE(provider::CPGetUserKey(context, AT_SIGNATURE, &key));
  std::vector<BYTE> signature(256, 0x01);
  signature.back() = 0x5A;  // the fake accepts a big-endian signature starting 5A
  // Both the explicit signature key handle and a zero handle must verify the same signature.
  for (HCRYPTKEY with : {key, HCRYPTKEY{0}}) {
    HCRYPTHASH hash = hashOf(context, "verified", CALG_SHA_512);
    EXPECT_TRUE(provider::CPVerifySignature(context, hash, signature.data(), 256, with, nullptr, 0));
    std::vector<BYTE> flipped = signature;
    // Flipping the low bit of the first big-endian byte turns 0x5A into 0x5B, which the fake
    // rejects.
    flipped.back() ^= 0x01;
    EXPECT_FAILS_WITH(provider::CPVerifySignature(context, hash, flipped.data(), 256, with, nullptr, 0),
                      NTE_BAD_SIGNATURE);
    EXPECT_TRUE(provider::CPDestroyHash(context, hash));
  }
  HCRYPTHASH hash = hashOf(context, "verified");
  // A key handle that was never issued fails with NTE_BAD_UID, while a zero hash handle fails with
  // NTE_BAD_HASH.
  EXPECT_FAILS_WITH(provider::CPVerifySignature(context, hash, signature.data(), 256, key + 999, nullptr, 0),
                    NTE_BAD_UID);
  EXPECT_FAILS_WITH(provider::CPVerifySignature(context, 0, signature.data(), 256, key, nullptr, 0), NTE_BAD_HASH);
  EXPECT_TRUE(provider::CPDestroyHash(context, hash));
  EXPECT_EQ(prompt->asked(), 0) << "verification asks no PIN";
  EXPECT_TRUE(provider::CPDestroyKey(context, key));
}

TEST_F(CspCrypto, EncryptionOnTheHostReversed) {
  HCRYPTKEY key = 0;
  ASSERT_TRUE(provider::CPGetUserKey(context, AT_KEYEXCHANGE, &key));
  giveThePin(context);
  DWORD length = 0;
  // A null buffer is a size query that succeeds and reports the RSA-2048 block of 256 bytes.
  ASSERT_TRUE(provider::CPEncrypt(context, key, 0, TRUE, 0, nullptr, &length, 0));
  EXPECT_EQ(length, 256u);
  std::vector<BYTE> data(256, 0);
  length = 10;
  // Here length is the data length and the last argument is the buffer size. A 255-byte buffer is
  // too small for a 256-byte result, so the call reports the size needed.
  EXPECT_FAILS_WITH(provider::CPEncrypt(context, key, 0, TRUE, 0, data.data(), &length, 255), ERROR_MORE_DATA);
  EXPECT_EQ(length, 256u);
  length = 0;
  // Empty data in a large enough buffer is refused with NTE_BAD_LEN.
  EXPECT_FAILS_WITH(provider::CPEncrypt(context, key, 0, TRUE, 0, data.data(), &length, 256), NTE_BAD_LEN);
  // Flags 0 and CRYPT_OAEP reach the fake as PKCS#1 and OAEP-SHA1 padding, recorded in
  // paddingModes. Both fill the buffer with 256 bytes of 0xCE.
  for (DWORD flags : {0u, static_cast<DWORD>(CRYPT_OAEP)}) {
    length = 10;
    ASSERT_TRUE(provider::CPEncrypt(context, key, 0, TRUE, flags, data.data(), &length, 256));
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(data, std::vector<BYTE>(256, 0xCE));
  }
  EXPECT_EQ(fake::core().paddingModes, (std::vector<int>{PADDING_PKCS1, PADDING_OAEP_SHA1}));
  EXPECT_EQ(fake::core().encryptTypes, (std::vector<int>{ENCRYPTION_RSA_2048, ENCRYPTION_RSA_2048}));
  EXPECT_TRUE(provider::CPDestroyKey(context, key));

  HCRYPTPROV ec = 0;
  // The EC container's key cannot encrypt, so CPEncrypt fails with NTE_BAD_KEY.
  ASSERT_TRUE(provider::CPAcquireContext(&ec, idText(kEcId).c_str(), 0, vtable()));
  ASSERT_TRUE(provider::CPGetUserKey(ec, AT_SIGNATURE, &key));
  length = 10;
  EXPECT_FAILS_WITH(provider::CPEncrypt(ec, key, 0, TRUE, 0, data.data(), &length, 256), NTE_BAD_KEY);
  EXPECT_TRUE(provider::CPDestroyKey(ec, key));
  EXPECT_TRUE(provider::CPReleaseContext(ec, 0));
}

TEST_F(CspCrypto, TokenDecryptionTakesTheCiphertextReversed) {
  HCRYPTKEY key = 0;
  ASSERT_TRUE(provider::CPGetUserKey(context, AT_KEYEXCHANGE, &key));
  giveThePin(context);
  // Little-endian ciphertext: its last byte is the first the token sees, the fake's length byte.
  std::vector<BYTE> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  // The bytes reach the token reversed: 4 first, then 254 down to 0. So the fake returns the four
  // bytes 254, 253, 252, 251.
  data.back() = 4;
  DWORD length = 256;
  ASSERT_TRUE(provider::CPDecrypt(context, key, 0, TRUE, 0, data.data(), &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + 4), (std::vector<BYTE>{254, 253, 252, 251}))
      << "the plaintext in the token's order";
  length = 0;
  // A zero data length fails with NTE_BAD_DATA.
  EXPECT_FAILS_WITH(provider::CPDecrypt(context, key, 0, TRUE, 0, data.data(), &length), NTE_BAD_DATA);
  // One queued 49 from the fake's decrypt makes the provider prompt once and retry, as with
  // signing.
  fake::core().decryptResults = {49};
  prompt->answer({"1234"});
  data.back() = 2;
  length = 256;
  EXPECT_TRUE(provider::CPDecrypt(context, key, 0, TRUE, 0, data.data(), &length));
  EXPECT_EQ(prompt->asked(), 1);
  EXPECT_TRUE(provider::CPDestroyKey(context, key));
}

TEST_F(CspCrypto, SessionKeysDecryptWithTheirOwnIv) {
  HCRYPTKEY unwrap = 0;
  ASSERT_TRUE(provider::CPGetUserKey(context, AT_KEYEXCHANGE, &unwrap));
  giveThePin(context);
  const struct {
    ALG_ID algorithm;
    BYTE keyLength;
    size_t ivLength;
  } sessions[] = {{CALG_3DES, 24, 8}, {CALG_AES_256, 32, 16}};
  for (const auto& session : sessions) {
    // The SIMPLEBLOB header is the type, version 2 and two reserved bytes, then the session
    // algorithm and CALG_RSA_KEYX as little-endian 32-bit values, then the 256-byte wrapped key.
    std::vector<BYTE> blob{SIMPLEBLOB, 2, 0, 0};
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(session.algorithm >> (8 * i)));
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(CALG_RSA_KEYX >> (8 * i)));
    std::vector<BYTE> wrapped(256, 0x11);
    // The last byte is the first the token sees and sets the unwrapped key length: 24 for 3DES, 32
    // for AES-256.
    wrapped.back() = session.keyLength;
    blob.insert(blob.end(), wrapped.begin(), wrapped.end());
    HCRYPTKEY key = 0;
    ASSERT_TRUE(provider::CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), unwrap, 0, &key));
    std::vector<BYTE> data(32, 0x61);
    DWORD length = 32;
    EXPECT_FAILS_WITH(provider::CPDecrypt(context, key, 0, TRUE, 0, data.data(), &length), NTE_BAD_DATA);  // no IV
    // The IV buffer is 16 bytes, each holding the block length. The provider passes only one
    // block's worth, 8 bytes for 3DES and 16 for AES, as lastIv shows.
    std::vector<BYTE> iv(16, static_cast<BYTE>(session.ivLength));
    ASSERT_TRUE(provider::CPSetKeyParam(context, key, KP_IV, iv.data(), 0));
    fake::core().lastIv.clear();
    if (session.algorithm == CALG_3DES) {
      ASSERT_TRUE(provider::CPDecrypt(context, key, 0, TRUE, 0, data.data(), &length));
      ASSERT_EQ(fake::core().lastIv.size(), 1u);
      EXPECT_EQ(fake::core().lastIv[0], std::vector<BYTE>(8, 8));
    } else {
      // The fake unwraps only under keys starting 0x11, and so decrypts with this one.
      ASSERT_TRUE(provider::CPDecrypt(context, key, 0, TRUE, 0, data.data(), &length));
      ASSERT_EQ(fake::core().lastIv.size(), 1u);
      EXPECT_EQ(fake::core().lastIv[0], std::vector<BYTE>(16, 16));
    }
    EXPECT_EQ(length, 32u);
    EXPECT_TRUE(provider::CPDestroyKey(context, key));
  }
  EXPECT_TRUE(provider::CPDestroyKey(context, unwrap));
}

}  // namespace
}  // namespace tests
