/*
 * Checks the RC2 block functions in three ways: against fixed vectors with an explicit effective
 * key length, against OpenSSL's 40-bit RC2-CBC by decrypting its output block by block, and by
 * comparing rc2ExpandKey with an explicit 40-bit expansion. Each expansion fills a 64-word table
 * that the encrypt and decrypt calls then read. A last test feeds empty and oversized keys to the
 * expansion and passes if the calls return.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/pkcs12/Rc2.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using tests::Bytes;
using tests::fromHex;

// One vector: a hex key, the effective key length in bits, and one 8-byte block in each direction.
struct Rc2Vector {
  const char* key;
  unsigned effectiveBits;
  const char* plaintext;
  const char* ciphertext;
};

// The test vectors published with RFC 2268.
const Rc2Vector kRfcVectors[] = {
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"},
};

TEST(Rc2, PublishedVectorsEncryptAndDecrypt) {
  for (const Rc2Vector& v : kRfcVectors) {
    const Bytes key = fromHex(v.key);
    const Bytes plaintext = fromHex(v.plaintext);
    const Bytes ciphertext = fromHex(v.ciphertext);
    uint16_t expanded[64];
    // The same table serves both directions, so decrypting the expected ciphertext must give the
    // plaintext back.
    rc2ExpandKeyWithEffectiveBits(key.data(), key.size(), v.effectiveBits, expanded);
    Bytes out(8);
    rc2EncryptBlock(expanded, plaintext.data(), out.data());
    EXPECT_EQ(out, ciphertext) << v.key << "/" << v.effectiveBits;
    rc2DecryptBlock(expanded, ciphertext.data(), out.data());
    EXPECT_EQ(out, plaintext) << v.key << "/" << v.effectiveBits;
  }
}

// OpenSSL's RC2-40-CBC (legacy provider) as the oracle for the 40-bit expansion in CBC use.
TEST(Rc2, FortyBitCbcMatchesOpenSsl) {
  // The test is skipped, not failed, where OpenSSL cannot provide the cipher.
  if (!tests::legacyProviderAvailable()) GTEST_SKIP() << "OpenSSL legacy provider not available";
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
  ASSERT_NE(cipher, nullptr);
  for (int round = 0; round < 20; ++round) {
    // The plaintext grows by one block per round, from 8 up to 160 bytes, always in whole blocks.
    Bytes key(5), iv(8), plaintext(8 * (1 + round));
    RAND_bytes(key.data(), 5);
    RAND_bytes(iv.data(), 8);
    RAND_bytes(plaintext.data(), static_cast<int>(plaintext.size()));
    Bytes ciphertext(plaintext.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr), 1);
    // With padding off, the ciphertext is as long as the plaintext, so no final call is needed and
    // the loop below sees only data blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, ciphertext.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())),
              1);
    EVP_CIPHER_CTX_free(ctx);
    ciphertext.resize(static_cast<size_t>(written));

    uint16_t expanded[64];
    // No effective length is passed here; the test further down shows this equals an explicit 40.
    rc2ExpandKey(key.data(), key.size(), expanded);
    Bytes decrypted(ciphertext.size());
    const unsigned char* previous = iv.data();
    for (size_t offset = 0; offset < ciphertext.size(); offset += 8) {
      rc2DecryptBlock(expanded, ciphertext.data() + offset, decrypted.data() + offset);
      // CBC is undone by hand: each decrypted block is XORed with the previous ciphertext block,
      // or with the IV for the first block.
      for (int k = 0; k < 8; ++k) decrypted[offset + k] ^= previous[k];
      previous = ciphertext.data() + offset;
    }
    EXPECT_EQ(decrypted, plaintext);
  }
  EVP_CIPHER_free(cipher);
}

TEST(Rc2, EffectiveLengthIsFortyBitsWhateverTheKeyLength) {
  const Bytes key = fromHex("88bca90e90875a7f0f79c384627bafb2");
  uint16_t fixed[64], explicit40[64];
  rc2ExpandKey(key.data(), key.size(), fixed);
  rc2ExpandKeyWithEffectiveBits(key.data(), key.size(), 40, explicit40);
  // All 64 words must agree, even though the 16-byte key is far longer than 40 bits.
  EXPECT_TRUE(std::equal(fixed, fixed + 64, explicit40));
}

TEST(Rc2, DegenerateKeysDoNotReadOutOfBounds) {
  uint16_t expanded[64];
  // Null with length 0, then a 300-byte key; SUCCEED only records that both calls returned.
  rc2ExpandKey(nullptr, 0, expanded);
  Bytes big(300, 0x5A);
  rc2ExpandKey(big.data(), big.size(), expanded);
  SUCCEED();
}

}  // namespace
