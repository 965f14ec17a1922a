// 3DES-CBC decryption with a caller's key: OpenSSL encrypts, the handler decrypts; the key and IV
// never reach the log.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/Utils.h"
#include "handler/PKSC11Handler.h"
#include "tests/handler_host/HostTestLog.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Encrypts with OpenSSL's DES-EDE3-CBC and its default block padding, which always adds 1 to 8
// bytes, so the output buffer has room to spare and is trimmed to the Update and Final counts
// together. For example, 0 plaintext bytes give one full 8-byte padding block, and 20 bytes give
// 24.
Bytes tripleDesEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int length = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + length, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(length + tail));
  return out;
}

class Host3desTest : public tests::HostLogTest {
 protected:
  int decrypt(const Bytes& cipher, const Bytes& iv, const Bytes& key, Bytes& plain, int keyLength = -1) {
    // Prefilled with 0xEE so the refusal test can see that a refused call wrote nothing. The -7
    // length is only read back when the call answers 0.
    plain.assign(cipher.size(), 0xEE);
    int length = -7;
    int result = handler_.decryptSymetric("S", cipher.data(), static_cast<int>(cipher.size()), plain.data(), &length,
                                          iv.data(), static_cast<int>(iv.size()), key.data(),
                                          keyLength < 0 ? static_cast<int>(key.size()) : keyLength);
    if (result == 0) plain.resize(static_cast<size_t>(length));
    return result;
  }
  PKSC11Handler handler_;
  const Bytes key_ = Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                           0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
  const Bytes iv_ = Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
};

TEST_F(Host3desTest, DecryptsWhatOpenSslEncryptedForEveryPaddingLength) {
  // These sizes cover each padding case. 0 and 8 get a whole 8-byte padding block, 1 and 7 a
  // partial one, 9 spills into a second block, and 100 spans many blocks.
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 100u}) {
    Bytes plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<unsigned char>(i * 7);
    Bytes out;
    ASSERT_EQ(0, decrypt(tripleDesEncrypt(key_, iv_, plain), iv_, key_, out)) << size;
    EXPECT_EQ(plain, out);
  }
}

TEST_F(Host3desTest, RefusalsAnswer12AndWriteNothing) {
  // 20 bytes of plaintext give 24 bytes of ciphertext, three whole DES blocks.
  const Bytes cipher = tripleDesEncrypt(key_, iv_, Bytes(20, 3));
  Bytes out;
  EXPECT_EQ(12, decrypt(cipher, Bytes(16, 0), key_, out));  // IV of 16 bytes
  // Only the first refusal is checked for untouched output. The later calls reuse the same buffer.
  EXPECT_EQ(Bytes(cipher.size(), 0xEE), out);
  EXPECT_EQ(12, decrypt(cipher, iv_, Bytes(key_.begin(), key_.begin() + 16), out));  // two-key length
  EXPECT_EQ(12, decrypt(cipher, iv_, key_, out, 23));
  // Dropping the last byte leaves 23 bytes, which is not a multiple of the 8-byte block.
  EXPECT_EQ(12, decrypt(Bytes(cipher.begin(), cipher.end() - 1), iv_, key_, out));  // not whole blocks
  Bytes wrongKey = key_;
  // This byte lies in the last 8 bytes of the key, so the decryption changes and the test expects
  // the padding check to fail.
  wrongKey[20] ^= 0xFF;
  EXPECT_EQ(12, decrypt(cipher, iv_, wrongKey, out));  // padding does not check out
  int length = 0;
  // A negative ciphertext length is refused with the same code as the other refusals.
  EXPECT_EQ(12, handler_.decryptSymetric("S", cipher.data(), -8, out.data(), &length, iv_.data(), 8, key_.data(),
                                         24));
  EXPECT_TRUE(logged("Symmetric decryption failed : 12"));
}

TEST_F(Host3desTest, TheLogShowsSizesNotSecrets) {
  Bytes out;
  ASSERT_EQ(0, decrypt(tripleDesEncrypt(key_, iv_, Bytes(5, 1)), iv_, key_, out));
  Utils utils;
  EXPECT_TRUE(logged("decryptSymetric input iv : 8 bytes"));
  EXPECT_TRUE(logged("decryptSymetric input key : 24 bytes"));
  // Hex of the first 8 key bytes and of the IV must appear nowhere in the log, even though the
  // sizes are logged.
  EXPECT_FALSE(logged(utils.bytesToHex(key_.data(), 8)));
  EXPECT_FALSE(logged(utils.bytesToHex(iv_.data(), 8)));
}

}  // namespace
