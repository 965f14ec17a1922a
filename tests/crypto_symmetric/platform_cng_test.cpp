// The cng layer itself: what other modules rely on beyond CryptoAES and CryptoHash.
#include "platform/cng/AesGcm.h"
#include "platform/cng/Hash.h"
#include "platform/cng/Memory.h"
#include "platform/cng/Random.h"
#include "platform/cng/SymmetricKey.h"
#include "tests/crypto_symmetric/TestBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <tuple>

using namespace symtest;
namespace cng = platform::cng;

namespace {

// One known-answer row: the algorithm and its expected HMAC as lowercase hex, compared against
// hex() of the computed bytes.
struct HmacCase {
  cng::HashAlgorithm algorithm;
  const char* mac;
};

// RFC 2202 / RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
TEST(CngHash, HmacKnownAnswers) {
  const HmacCase cases[] = {
      {cng::HashAlgorithm::Md5, "750c783e6ab0b503eaa86e310a5db738"},
      {cng::HashAlgorithm::Sha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {cng::HashAlgorithm::Sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  // Every row uses the same key and data, so only the algorithm changes from row to row.
  for (const auto& c : cases)
    EXPECT_EQ(hex(cng::hmac(c.algorithm, text("Jefe"), text("what do ya want for nothing?"))), c.mac);
}

TEST(CngHash, EmptyHmacKeyAndIncrementalEqualsOneShot) {
  const Bytes data = text("the quick brown fox");
  // A null pointer with length 0 is accepted as an empty HMAC key and must give the same result as
  // the one-shot hmac with an empty key.
  auto hasher = cng::Hasher::createHmac(cng::HashAlgorithm::Sha512, nullptr, 0);
  ASSERT_TRUE(hasher);
  ASSERT_TRUE(hasher->update(data.data(), 4));
  ASSERT_TRUE(hasher->update(data.data() + 4, data.size() - 4));
  EXPECT_EQ(hasher->finish(), cng::hmac(cng::HashAlgorithm::Sha512, {}, data));
  // After finish, the hasher returns an empty result rather than a repeat of the digest.
  EXPECT_TRUE(hasher->finish().empty());  // finished once
}

// A duplicate taken after "ab" carries that state with it. Feeding "c" to both the original and
// the copy must give the one-shot digest of "abc" for each. A hasher that has already finished
// cannot be duplicated.
TEST(CngHash, ADuplicateGoesOnFromTheStateReached) {
  const Bytes abc = text("abc");
  const Bytes key = text("Jefe");
  // Each row has a name for failure messages, a factory for a fresh hasher, and the one-shot
  // result over "abc" to compare against.
  const struct {
    const char* name;
    std::function<std::unique_ptr<cng::Hasher>()> make;
    Bytes expected;
  } cases[] = {
      {"SHA-256", [] { return cng::Hasher::create(cng::HashAlgorithm::Sha256); },
       cng::hash(cng::HashAlgorithm::Sha256, abc)},
      {"SHA-512", [] { return cng::Hasher::create(cng::HashAlgorithm::Sha512); },
       cng::hash(cng::HashAlgorithm::Sha512, abc)},
      {"HMAC-SHA1", [&] { return cng::Hasher::createHmac(cng::HashAlgorithm::Sha1, key.data(), key.size()); },
       cng::hmac(cng::HashAlgorithm::Sha1, key, abc)},
  };
  for (const auto& c : cases) {
    auto original = c.make();
    ASSERT_TRUE(original) << c.name;
    ASSERT_TRUE(original->update(abc.data(), 2));
    auto copy = original->duplicate();
    ASSERT_TRUE(copy) << c.name;
    ASSERT_TRUE(original->update(abc.data() + 2, 1));
    ASSERT_TRUE(copy->update(abc.data() + 2, 1));
    EXPECT_EQ(original->finish(), c.expected) << c.name;
    EXPECT_EQ(copy->finish(), c.expected) << c.name;
    EXPECT_FALSE(original->duplicate()) << c.name << ": a finished state has nothing to copy";
  }
}

TEST(CngHash, NamesAndLengths) {
  // Each name must round-trip exactly through hashAlgorithmFromName and hashAlgorithmName. The
  // digest length reported for each algorithm must equal the size of an actual hash.
  for (const char* name : {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"}) {
    auto algorithm = cng::hashAlgorithmFromName(name);
    ASSERT_TRUE(algorithm) << name;
    EXPECT_STREQ(cng::hashAlgorithmName(*algorithm), name);
    EXPECT_EQ(cng::hash(*algorithm, text("abc")).size(), cng::digestLength(*algorithm));
  }
  // Lookup is case-sensitive, and unlisted algorithms such as SHA224 are not recognised.
  EXPECT_FALSE(cng::hashAlgorithmFromName("sha256"));
  EXPECT_FALSE(cng::hashAlgorithmFromName("SHA224"));
}

TEST(CngSymmetricKey, KeyLengthsAndChain) {
  // AES rejects a 20-byte key. Triple DES rejects 8 bytes but accepts 16, as well as the 24 used
  // elsewhere.
  EXPECT_FALSE(cng::SymmetricKey::create(cng::BlockAlgorithm::Aes, cng::ChainingMode::Cbc, Bytes(20).data(), 20));
  EXPECT_FALSE(cng::SymmetricKey::create(cng::BlockAlgorithm::TripleDes, cng::ChainingMode::Cbc, Bytes(8).data(), 8));
  EXPECT_TRUE(cng::SymmetricKey::create(cng::BlockAlgorithm::TripleDes, cng::ChainingMode::Cbc, Bytes(16).data(), 16));
  const Bytes keyBytes = cng::randomBytes(24);
  auto key = cng::SymmetricKey::create(cng::BlockAlgorithm::Aes, cng::ChainingMode::Cbc, keyBytes.data(), 24);
  ASSERT_TRUE(key);
  // Two calls with the chained IV equal one call over both halves.
  const Bytes input = cng::randomBytes(64);
  Bytes iv(16, 7), ivOnce(16, 7), split(64), once(64);
  size_t written = 0;
  // encrypt writes the last ciphertext block back into iv. Calling it twice on halves with the
  // same iv buffer therefore equals one call over 64 bytes, and both chains end equal.
  ASSERT_TRUE(key->encrypt(input.data(), 32, split.data(), 32, &written, iv.data(), false));
  ASSERT_TRUE(key->encrypt(input.data() + 32, 32, split.data() + 32, 32, &written, iv.data(), false));
  ASSERT_TRUE(key->encrypt(input.data(), 64, once.data(), 64, &written, ivOnce.data(), false));
  EXPECT_EQ(split, once);
  EXPECT_EQ(iv, ivOnce);
  // In place, with padding.
  Bytes buffer = input;
  // The extra 16 bytes give room for padding. A 64-byte input is already block-aligned, so padding
  // adds one full block: 64 + 16 = 80.
  buffer.resize(80);
  Bytes iv2(16, 7);
  // The input and output point at the same buffer, so this checks in-place encryption.
  ASSERT_TRUE(key->encrypt(buffer.data(), 64, buffer.data(), buffer.size(), &written, iv2.data(), true));
  ASSERT_EQ(written, 80u);
  // Decryption restarts from the same starting IV, because iv2 now holds the chained value.
  // Removing the padding brings written back to 64.
  Bytes iv3(16, 7);
  ASSERT_TRUE(key->decrypt(buffer.data(), 80, buffer.data(), buffer.size(), &written, iv3.data(), true));
  buffer.resize(written);
  EXPECT_EQ(buffer, input);
}

TEST(CngGcm, DecryptHandsOutNothingOnTagFailure) {
  const Bytes key = cng::randomBytes(16), nonce = cng::randomBytes(12), plaintext = cng::randomBytes(20);
  Bytes ciphertext(20), tag(16);
  ASSERT_TRUE(cng::gcmEncrypt(key.data(), 16, nonce.data(), 12, nullptr, 0, plaintext.data(), 20, ciphertext.data(),
                              20, tag.data()));
  tag[0] ^= 1;
  // The output is pre-filled with 0xA5 so the test can tell whether gcmDecrypt wrote any plaintext
  // before the tag check failed.
  Bytes out(20, 0xA5);
  EXPECT_FALSE(cng::gcmDecrypt(key.data(), 16, nonce.data(), 12, nullptr, 0, ciphertext.data(), 20, tag.data(),
                               out.data(), 20));
  EXPECT_EQ(out, Bytes(20, 0xA5));
  // A nonce length of 0 is refused by gcmEncrypt.
  EXPECT_FALSE(cng::gcmEncrypt(key.data(), 16, nonce.data(), 0, nullptr, 0, plaintext.data(), 20, ciphertext.data(),
                               20, tag.data()));
}

TEST(CngMemory, ConstantTimeEqual) {
  const Bytes a = text("abcdef"), b = text("abcdeg");
  EXPECT_TRUE(cng::constantTimeEqual(a.data(), a.data(), 6));
  EXPECT_FALSE(cng::constantTimeEqual(a.data(), b.data(), 6));
  // Only the first n bytes are compared. The strings differ only in the sixth byte, so length 5
  // compares equal.
  EXPECT_TRUE(cng::constantTimeEqual(a.data(), b.data(), 5));
}

// One parameter row: the algorithm, mode and key length for cng, plus the OpenSSL cipher expected
// to produce byte-identical output.
struct CipherCase {
  cng::BlockAlgorithm algorithm;
  cng::ChainingMode mode;
  size_t keyLength;
  const EVP_CIPHER* (*openssl)();
};

// Two-key Triple DES (16 bytes) in CBC mode matches OpenSSL's des_ede, and three-key (24 bytes)
// matches des_ede3.
const CipherCase kCiphers[] = {
    {cng::BlockAlgorithm::Aes, cng::ChainingMode::Ecb, 16, EVP_aes_128_ecb},
    {cng::BlockAlgorithm::Aes, cng::ChainingMode::Ecb, 24, EVP_aes_192_ecb},
    {cng::BlockAlgorithm::Aes, cng::ChainingMode::Ecb, 32, EVP_aes_256_ecb},
    {cng::BlockAlgorithm::Aes, cng::ChainingMode::Cbc, 16, EVP_aes_128_cbc},
    {cng::BlockAlgorithm::Aes, cng::ChainingMode::Cbc, 24, EVP_aes_192_cbc},
    {cng::BlockAlgorithm::Aes, cng::ChainingMode::Cbc, 32, EVP_aes_256_cbc},
    {cng::BlockAlgorithm::TripleDes, cng::ChainingMode::Ecb, 24, EVP_des_ede3_ecb},
    {cng::BlockAlgorithm::TripleDes, cng::ChainingMode::Cbc, 16, EVP_des_ede_cbc},
    {cng::BlockAlgorithm::TripleDes, cng::ChainingMode::Cbc, 24, EVP_des_ede3_cbc},
};

// OpenSSL reference encryption. The output room of input plus 16 bytes covers one padding block,
// and the result is cut to update plus final. In ECB mode OpenSSL ignores the IV.
Bytes opensslEncrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& input, bool padding) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0);
  Bytes out(input.size() + 16);
  int written = 0, last = 0;
  EVP_EncryptUpdate(context, out.data(), &written, input.data(), static_cast<int>(input.size()));
  EVP_EncryptFinal_ex(context, out.data() + written, &last);
  EVP_CIPHER_CTX_free(context);
  out.resize(written + last);
  return out;
}

class CngCipher : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CngCipher, MatchesOpenSslAndRoundTrips) {
  const CipherCase& c = GetParam();
  const Bytes keyBytes = cng::randomBytes(c.keyLength);
  auto key = cng::SymmetricKey::create(c.algorithm, c.mode, keyBytes.data(), keyBytes.size());
  ASSERT_TRUE(key);
  const size_t block = key->blockLength();
  for (bool padding : {false, true}) {
    // For AES, block is 16, so the lengths are 0, 15, 16, 49 and 80. Without padding, only 0, 16
    // and 80 run, because unaligned input is skipped.
    for (size_t length : {size_t{0}, block - 1, block, 3 * block + 1, 5 * block}) {
      if (!padding && length % block != 0) continue;
      const Bytes input = cng::randomBytes(length);
      const Bytes iv = cng::randomBytes(block);
      // chain is a working copy, because encrypt advances it. It is reset to iv before decrypting.
      // outputRoom sizes the buffer for the given length and padding setting.
      Bytes chain = iv, out(key->outputRoom(length, padding));
      size_t written = 0;
      ASSERT_TRUE(key->encrypt(input.data(), length, out.data(), out.size(), &written, chain.data(), padding));
      out.resize(written);
      EXPECT_EQ(hex(out), hex(opensslEncrypt(c.openssl(), keyBytes, iv, input, padding))) << length << padding;
      chain = iv;
      // The decrypt buffer is as long as the ciphertext, and is filled with 0xA5 so stray bytes
      // would show in the comparison.
      Bytes back(out.size(), 0xA5);
      ASSERT_TRUE(key->decrypt(out.data(), out.size(), back.data(), back.size(), &written, chain.data(), padding));
      back.resize(written);
      EXPECT_EQ(back, input);
    }
  }
}

// Four invalid calls in a row: unaligned input without padding, padded output without room,
// decrypt output one byte short, and unaligned ciphertext. Each must leave written, out and the IV
// exactly as they were.
TEST_P(CngCipher, RefusesWithoutTouchingTheOutput) {
  const CipherCase& c = GetParam();
  const Bytes keyBytes = cng::randomBytes(c.keyLength);
  auto key = cng::SymmetricKey::create(c.algorithm, c.mode, keyBytes.data(), keyBytes.size());
  ASSERT_TRUE(key);
  const size_t block = key->blockLength();
  const Bytes input = cng::randomBytes(2 * block);
  Bytes iv(block, 3), out(2 * block, 0xA5);
  size_t written = 99;
  EXPECT_FALSE(key->encrypt(input.data(), block + 1, out.data(), out.size(), &written, iv.data(), false));
  EXPECT_FALSE(key->encrypt(input.data(), 2 * block, out.data(), out.size(), &written, iv.data(), true));  // room 3 blocks
  EXPECT_FALSE(key->decrypt(input.data(), 2 * block, out.data(), 2 * block - 1, &written, iv.data(), false));
  EXPECT_FALSE(key->decrypt(input.data(), block + 1, out.data(), out.size(), &written, iv.data(), false));
  EXPECT_EQ(written, 99u);
  EXPECT_EQ(out, Bytes(2 * block, 0xA5));
  EXPECT_EQ(iv, Bytes(block, 3));
}

// Runs both parameterised tests once for each of the nine kCiphers rows.
INSTANTIATE_TEST_SUITE_P(AllCiphers, CngCipher, ::testing::ValuesIn(kCiphers));

TEST(CngSymmetricKey, WithoutIvTheKeyKeepsItsOwnChainFromZero) {
  const Bytes keyBytes = cng::randomBytes(16), input = cng::randomBytes(32);
  auto key = cng::SymmetricKey::create(cng::BlockAlgorithm::Aes, cng::ChainingMode::Cbc, keyBytes.data(), 16);
  ASSERT_TRUE(key);
  Bytes first(16), second(16);
  size_t written = 0;
  // With a null IV, the key keeps its own chain. It starts from zero and carries from the first
  // call into the second, matching one OpenSSL CBC pass with a zero IV over all 32 bytes.
  ASSERT_TRUE(key->encrypt(input.data(), 16, first.data(), 16, &written, nullptr, false));
  ASSERT_TRUE(key->encrypt(input.data() + 16, 16, second.data(), 16, &written, nullptr, false));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(hex(first), hex(opensslEncrypt(EVP_aes_128_cbc(), keyBytes, Bytes(16, 0), input, false)));
}

}  // namespace
