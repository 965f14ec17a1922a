// CryptoAES in CBC and ECB mode, 3DES decryption and random bytes, with OpenSSL as oracle.
#include "crypto/CryptoAES.h"
#include "tests/crypto_symmetric/TestBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

using namespace symtest;

namespace {

Bytes randomBytes(size_t length) {
  Bytes bytes(length);
  // RAND_bytes is skipped for an empty request, which yields an empty vector.
  if (length > 0) RAND_bytes(bytes.data(), static_cast<int>(length));
  return bytes;
}

// Maps the mode numbers these tests use to OpenSSL ciphers: 1 and 2 are CBC with 128- and 256-bit
// keys, 5 is 128-bit ECB, and anything else falls to 256-bit ECB (6 in these tests).
const EVP_CIPHER* opensslCipher(int32_t mode) {
  switch (mode) {
    case 1: return EVP_aes_128_cbc();
    case 2: return EVP_aes_256_cbc();
    case 5: return EVP_aes_128_ecb();
    default: return EVP_aes_256_ecb();
  }
}

// Key length in bytes, matching opensslCipher: 16 for modes 1 and 5, 32 otherwise.
size_t keyLength(int32_t mode) { return (mode == 1 || mode == 5) ? 16 : 32; }

// One-shot OpenSSL reference. An empty IV is passed as null for ECB, and the output has 32 spare
// bytes for padding before being cut to what update and final wrote together.
Bytes opensslCrypt(bool encrypting, const EVP_CIPHER* cipher, bool padding, const Bytes& key, const Bytes& iv,
                   const Bytes& input) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(context, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypting ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0);
  Bytes out(input.size() + 32);
  int written = 0, last = 0;
  EVP_CipherUpdate(context, out.data(), &written, input.data(), static_cast<int>(input.size()));
  EVP_CipherFinal_ex(context, out.data() + written, &last);
  EVP_CIPHER_CTX_free(context);
  out.resize(written + last);
  return out;
}

// The return code of a CryptoAES call and the bytes it produced.
struct Result {
  int32_t code;
  Bytes output;
};

Result encrypt(CryptoAES& aes, int32_t mode, bool padding, const Bytes& key, const Bytes& iv, const Bytes& input) {
  Bytes out(input.size() + 32);
  uint64_t length = 0;
  const int32_t code = aes.aesEncrypt(mode, padding, input.data(), input.size(), out.data(), out.size(), &length,
                                      key.data(), iv.empty() ? nullptr : iv.data(), static_cast<int>(iv.size()),
                                      nullptr, 0);
  // Output is empty unless the code is 0; otherwise it is cut to the reported length.
  out.resize(code == 0 ? length : 0);
  return {code, out};
}

Result decrypt(CryptoAES& aes, int32_t mode, bool padding, const Bytes& key, const Bytes& iv, const Bytes& input) {
  // Filled with 0xA5 so a test can tell whether a refused call wrote anything.
  Bytes out(input.size(), 0xA5);
  uint64_t length = 0;
  const int32_t code = aes.aesDecrypt(mode, padding, input.data(), input.size(), out.data(), out.size(), &length,
                                      key.data(), iv.empty() ? nullptr : iv.data(), static_cast<int>(iv.size()),
                                      nullptr, 0);
  // On failure the buffer keeps its full size and its sentinel bytes.
  if (code == 0) out.resize(length);
  return {code, out};
}

TEST(CryptoAes, CbcPaddingAddsAWholeBlockWhenAligned) {
  CryptoAES aes;
  const Bytes key = randomBytes(16), iv = randomBytes(16), input = randomBytes(16);
  // 16 input bytes with padding: PKCS#7 adds a whole block, so 32 bytes come out.
  const Result result = encrypt(aes, 1, true, key, iv, input);
  ASSERT_EQ(result.code, 0);
  ASSERT_EQ(result.output.size(), 32u);
  // The second block is the encryption of sixteen 0x10 bytes chained on the first block.
  const Bytes firstBlock(result.output.begin(), result.output.begin() + 16);
  const Bytes padBlock = opensslCrypt(true, EVP_aes_128_cbc(), false, key, firstBlock, Bytes(16, 0x10));
  EXPECT_EQ(hex(Bytes(result.output.begin() + 16, result.output.end())), hex(padBlock));
  // Empty input with padding still gives one block of pad.
  EXPECT_EQ(encrypt(aes, 1, true, key, iv, {}).output.size(), 16u);
}

TEST(CryptoAes, EcbWithoutPaddingNeedsWholeBlocks) {
  CryptoAES aes;
  const Bytes key = randomBytes(32);
  // Mode 6 without padding: 15 bytes is not a whole block and gives code 11, while empty input is
  // zero blocks and succeeds with nothing written.
  EXPECT_EQ(encrypt(aes, 6, false, key, {}, randomBytes(15)).code, 11);
  const Result empty = encrypt(aes, 6, false, key, {}, {});
  EXPECT_EQ(empty.code, 0);
  EXPECT_TRUE(empty.output.empty());
}

TEST(CryptoAes, EveryBlockModeMatchesOpenSslBothWays) {
  std::mt19937 lengths(7);
  for (int32_t mode : {1, 2, 5, 6}) {
    for (bool padding : {true, false}) {
      for (int round = 0; round < 30; ++round) {
        // With padding, any length from 0 to 99; without padding, whole blocks only, from 0 to 96
        // bytes in steps of 16.
        const size_t length = padding ? lengths() % 100 : (lengths() % 7) * 16;
        const Bytes key = randomBytes(keyLength(mode)), input = randomBytes(length);
        // Only the CBC modes 1 and 2 get an IV.
        const Bytes iv = (mode <= 2) ? randomBytes(16) : Bytes();
        CryptoAES aes;
        const Result sealed = encrypt(aes, mode, padding, key, iv, input);
        ASSERT_EQ(sealed.code, 0);
        ASSERT_EQ(hex(sealed.output), hex(opensslCrypt(true, opensslCipher(mode), padding, key, iv, input)))
            << "mode " << mode << " padding " << padding << " length " << length;
        // Decryption runs on the same object right after encryption.
        const Result opened = decrypt(aes, mode, padding, key, iv, sealed.output);
        ASSERT_EQ(opened.code, 0);
        EXPECT_EQ(opened.output, input);
      }
    }
  }
}

// Several updates of odd sizes continue one chain and give the one-shot ciphertext.
TEST(CryptoAes, CbcUpdatesOfOddSizesEqualOneShot) {
  std::mt19937 sizes(99);
  for (int32_t mode : {1, 2}) {
    for (int round = 0; round < 25; ++round) {
      const Bytes key = randomBytes(keyLength(mode)), iv = randomBytes(16), input = randomBytes(sizes() % 400);
      const Bytes expected = opensslCrypt(true, opensslCipher(mode), true, key, iv, input);
      CryptoAES aes;
      // Padding is on (1), with a 16-byte IV.
      ASSERT_EQ(aes.aesEncryptInit(mode, 1, key.data(), iv.data(), 16, nullptr, 0), 0);
      // Padding adds at most one block, so 16 spare bytes are enough.
      Bytes out(input.size() + 16);
      size_t done = 0, produced = 0;
      while (done < input.size()) {
        // Chunk sizes 1, 3, ..., 23 are all odd, so chunk ends seldom meet block ends and partial
        // blocks must carry over between calls.
        const size_t chunk = std::min<size_t>(1 + 2 * (sizes() % 12), input.size() - done);  // odd sizes
        uint64_t written = 0;
        ASSERT_EQ(aes.aesEncryptUpdate(input.data() + done, chunk, out.data() + produced, out.size() - produced,
                                       &written),
                  0);
        done += chunk;
        produced += written;
      }
      uint64_t written = 0;
      ASSERT_EQ(aes.aesEncryptFinal(out.data() + produced, out.size() - produced, &written), 0);
      out.resize(produced + written);
      ASSERT_EQ(hex(out), hex(expected));

      // Decryption the same way, fed in odd chunks.
      ASSERT_EQ(aes.aesDecryptInit(mode, 1, key.data(), iv.data(), 16, nullptr, 0), 0);
      // The plaintext is never longer than the ciphertext, so out.size() gives enough room.
      Bytes plain(out.size());
      done = produced = 0;
      while (done < out.size()) {
        const size_t chunk = std::min<size_t>(1 + 2 * (sizes() % 12), out.size() - done);
        uint64_t count = 0;
        ASSERT_EQ(aes.aesDecryptUpdate(out.data() + done, chunk, plain.data() + produced, plain.size() - produced,
                                       &count),
                  0);
        done += chunk;
        produced += count;
      }
      // Final strips the padding; written is reused from the encryption side.
      ASSERT_EQ(aes.aesDecryptFinal(plain.data() + produced, plain.size() - produced, &written), 0);
      plain.resize(produced + written);
      EXPECT_EQ(plain, input);
    }
  }
}

// A last plaintext block whose padding bytes are wrong; encrypted without padding so the bytes are ours.
Bytes blockEndingWith(const Bytes& key, const Bytes& iv, const Bytes& tail) {
  // Random leading bytes with the tail copied over the end; encrypting without padding means
  // decryption yields exactly this block.
  Bytes block = randomBytes(16);
  std::copy(tail.begin(), tail.end(), block.end() - tail.size());
  return opensslCrypt(true, EVP_aes_128_cbc(), false, key, iv, block);
}

TEST(CryptoAes, BadPaddingIsRefusedAndNothingIsWritten) {
  const Bytes key = randomBytes(16), iv = randomBytes(16);
  // Each tail breaks the padding rule: 0x00 is no valid count, and 0x11 (17) exceeds the 16-byte
  // block. In 07 03 03 and 02 03 03 the count 3 asks for three 0x03 bytes, but the third from last
  // differs.
  for (const Bytes& tail : {Bytes{0x00}, Bytes{0x11}, Bytes{0x07, 0x03, 0x03}, Bytes{0x02, 0x03, 0x03}}) {
    CryptoAES aes;
    const Result result = decrypt(aes, 1, true, key, iv, blockEndingWith(key, iv, tail));
    EXPECT_EQ(result.code, 11) << hex(tail);
    // The whole 16-byte buffer still holds 0xA5, so a refused block writes no plaintext at all.
    EXPECT_EQ(result.output, Bytes(16, 0xA5)) << hex(tail);
  }
  CryptoAES aes;
  // Tail 03 03 03 is valid, leaving 16 - 3 = 13 bytes.
  const Result good = decrypt(aes, 1, true, key, iv, blockEndingWith(key, iv, {0x03, 0x03, 0x03}));
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.output.size(), 13u);
}

TEST(CryptoAes, EmptyDecryptionWithPaddingGivesNothing) {
  CryptoAES aes;
  // Empty ciphertext with padding on is accepted and gives empty output.
  const Result result = decrypt(aes, 2, true, randomBytes(32), randomBytes(16), {});
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(result.output.empty());
}

TEST(CryptoAes, RefusedModesKeysAndIvs) {
  CryptoAES aes;
  const Bytes key = randomBytes(32), iv = randomBytes(16), input = randomBytes(32);
  // Modes 0, 7, -1 and 100 are each refused with code 11.
  for (int32_t mode : {0, 7, -1, 100}) EXPECT_EQ(encrypt(aes, mode, true, key, iv, input).code, 11) << mode;
  uint64_t length = 0;
  Bytes out(64);
  // A null key is refused even with a valid mode, IV and buffer.
  EXPECT_EQ(aes.aesEncrypt(1, 1, input.data(), input.size(), out.data(), out.size(), &length, nullptr, iv.data(), 16,
                           nullptr, 0),
            11);
  // The platform takes only a 16-byte CBC IV.
  EXPECT_EQ(encrypt(aes, 1, true, key, Bytes(8, 1), input).code, 11);
  // Update and final without an init.
  CryptoAES fresh;
  uint64_t written = 0;
  // A fresh object has no operation set up, so update and final both return 11.
  EXPECT_EQ(fresh.aesEncryptUpdate(input.data(), input.size(), out.data(), out.size(), &written), 11);
  EXPECT_EQ(fresh.aesDecryptFinal(out.data(), out.size(), &written), 11);
}

TEST(CryptoAes, OutputRoomIsCheckedOnEveryStep) {
  const Bytes key = randomBytes(16), iv = randomBytes(16), input = randomBytes(40);
  CryptoAES aes;
  // Exactly sized heap buffers: a write past them would be caught by the address sanitizer.
  Bytes small(47);
  uint64_t length = 3;
  // 40 bytes with padding encrypt to 48, one more than this buffer holds.
  EXPECT_EQ(aes.aesEncrypt(1, 1, input.data(), input.size(), small.data(), small.size(), &length, key.data(),
                           iv.data(), 16, nullptr, 0),
            11);
  Bytes tiny(31);
  // ECB mode 5 also needs 48 bytes, and 31 is too few.
  EXPECT_EQ(aes.aesEncrypt(5, 1, input.data(), input.size(), tiny.data(), tiny.size(), &length, key.data(), nullptr, 0,
                           nullptr, 0),
            11);
  // length started at 3 and the refusals leave it unchanged.
  EXPECT_EQ(length, 3u);
  const Bytes sealed = opensslCrypt(true, EVP_aes_128_cbc(), true, key, iv, input);
  Bytes plain(39);  // the 48 decrypted bytes carry 8 of padding: 40 are needed
  EXPECT_EQ(aes.aesDecrypt(1, 1, sealed.data(), sealed.size(), plain.data(), plain.size(), &length, key.data(),
                           iv.data(), 16, nullptr, 0),
            11);
  EXPECT_EQ(length, 3u);
}

TEST(CryptoAes, KeptObjectRunsOperationsOneAfterAnother) {
  CryptoAES aes;
  // Keys of two sizes, so the object switches between a 128-bit CBC and a 256-bit ECB operation.
  const Bytes key1 = randomBytes(16), key2 = randomBytes(32), iv = randomBytes(16), input = randomBytes(50);
  const Result first = encrypt(aes, 1, true, key1, iv, input);
  const Result second = encrypt(aes, 6, true, key2, {}, input);
  ASSERT_EQ(first.code, 0);
  ASSERT_EQ(second.code, 0);
  EXPECT_EQ(decrypt(aes, 1, true, key1, iv, first.output).output, input);
  // After releaseKey, the next decryption is expected to set up its own key and still succeed.
  aes.releaseKey();
  EXPECT_EQ(decrypt(aes, 6, true, key2, {}, second.output).output, input);
}

TEST(CryptoAes, TripleDesDecryptsOpenSslCiphertext) {
  const Bytes key = randomBytes(24), iv = randomBytes(8);
  // Lengths around the 8-byte 3DES block: empty, partial, exact, one over, and many blocks.
  for (size_t length : {0, 1, 7, 8, 9, 100}) {
    const Bytes input = randomBytes(length);
    const Bytes sealed = opensslCrypt(true, EVP_des_ede3_cbc(), true, key, iv, input);
    Bytes out(sealed.size());
    uint32_t written = 0;
    // A copy to check afterwards that decryp3des leaves the caller's IV unchanged.
    const Bytes ivCopy = iv;
    ASSERT_EQ(CryptoAES().decryp3des(sealed.data(), sealed.size(), out.data(), out.size(), &written, key.data(),
                                     iv.data(), 8),
              0);
    out.resize(written);
    EXPECT_EQ(out, input) << length;
    EXPECT_EQ(iv, ivCopy);
  }
}

TEST(CryptoAes, TripleDesRefusals) {
  const Bytes key = randomBytes(24), iv = randomBytes(16), input = randomBytes(16);
  Bytes out(16);
  uint32_t written = 9;
  CryptoAES aes;
  // A 16-byte IV is refused with 12, since 3DES takes 8.
  EXPECT_EQ(aes.decryp3des(input.data(), input.size(), out.data(), out.size(), &written, key.data(), iv.data(), 16), 12);
  // 15 bytes is not a multiple of the 8-byte block.
  EXPECT_EQ(aes.decryp3des(input.data(), 15, out.data(), out.size(), &written, key.data(), iv.data(), 8), 12);
  // Random bytes almost never end in valid padding of a chosen value; force a bad pad byte.
  Bytes block(8, 0);
  // Pad byte 9 exceeds the 8-byte block, so no padding count can accept it.
  block[7] = 9;
  // OpenSSL uses the first 8 IV bytes, the same 8 that the call below is told to read.
  const Bytes sealed = opensslCrypt(true, EVP_des_ede3_cbc(), false, key, Bytes(iv.begin(), iv.begin() + 8), block);
  EXPECT_EQ(aes.decryp3des(sealed.data(), sealed.size(), out.data(), out.size(), &written, key.data(), iv.data(), 8),
            12);
  // written started at 9 and the refusals leave it so.
  EXPECT_EQ(written, 9u);
}

TEST(CryptoAes, RandomBytes) {
  CryptoAES aes;
  // A null buffer gives code 13.
  EXPECT_EQ(aes.generateRandomBytes(nullptr, 16), 13);
  Bytes a(32), b(32);
  ASSERT_EQ(aes.generateRandomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(aes.generateRandomBytes(b.data(), b.size()), 0);
  // Two 32-byte draws are expected to differ.
  EXPECT_NE(a, b);
}

}  // namespace
