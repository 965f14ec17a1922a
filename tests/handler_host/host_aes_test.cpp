// AES on the host through the exported functions: all six modes against OpenSSL, the result-code
// table, the refusals that keep the key and buffers in bounds, and the streaming entry points that
// are not offered.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "handler/PKSC11Handler.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/handler_host/HostTestLog.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One row per mode and nonce length. `cipher` is the name passed to EVP_CIPHER_fetch, `padding`
// turns OpenSSL's block padding on (CBC rows only), and `gcm` makes the helper set the nonce
// length first and append the 16-byte tag.
struct ModeCase {
  EncryptionType type;
  const char* cipher;  // OpenSSL name
  size_t keyLength;
  size_t ivLength;  // 0: no IV
  bool padding;
  bool gcm;
};

// Seven rows cover six mode types. The ENCRYPTION_AES_128_GCM type appears twice so both accepted
// nonce lengths, 12 and 16, are checked against OpenSSL.
const ModeCase kModes[] = {
    {ENCRYPTION_AES_128_CBC, "AES-128-CBC", 16, 16, true, false},
    {ENCRYPTION_AES_256_CBC, "AES-256-CBC", 32, 16, true, false},
    {ENCRYPTION_AES_128_GCM, "AES-128-GCM", 16, 12, false, true},
    {ENCRYPTION_AES_256_GCM, "AES-256-GCM", 32, 12, false, true},
    {ENCRYPTION_AES_128_GCM, "AES-128-GCM", 16, 16, false, true},  // own GCM for a 16-byte nonce
    {ENCRYPTION_AES_128_ECB, "AES-128-ECB", 16, 0, false, false},
    {ENCRYPTION_AES_256_ECB, "AES-256-ECB", 32, 0, false, false},
};

// Deterministic bytes that wrap modulo 256. For example, pattern(3, 2) gives 2, 15, 28, and
// different seeds keep key, IV and data distinct.
Bytes pattern(size_t length, unsigned char seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 13);
  return bytes;
}

// OpenSSL's ciphertext (GCM: followed by the 16-byte tag).
Bytes openSslEncrypt(const ModeCase& mode, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
  // The cipher is fetched by name through the OpenSSL 3 provider API, and it is freed at the end
  // along with the context.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, mode.cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The init is split in two because GCM's nonce length must be set before the key and IV are
  // supplied. A 16-byte nonce would not be taken otherwise.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  if (mode.gcm) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  // ECB rows have no IV, so null is passed rather than the data pointer of an empty vector.
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  // Padding is off for GCM, which is a stream mode, and for ECB, which the test only feeds whole
  // blocks. This matches the output the handler is expected to give.
  EVP_CIPHER_CTX_set_padding(ctx, mode.padding ? 1 : 0);
  // 32 spare bytes cover the one padding block CBC can add.
  Bytes out(plain.size() + 32);
  int length = 0, tail = 0;
  // AAD is fed through an update with a null output buffer, before any plaintext. It is
  // authenticated but produces no ciphertext.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + length, &tail);
  out.resize(static_cast<size_t>(length + tail));
  if (mode.gcm) {
    unsigned char tag[16];
    // The tag is read only after EncryptFinal, then appended in the same layout the handler is
    // compared against.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    out.insert(out.end(), tag, tag + 16);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

class HostAesTest : public tests::HostLogTest {
 protected:
  int encrypt(EncryptionType type, const Bytes& key, const Bytes& plain, const Bytes& iv, const Bytes& aad,
              Bytes& out) {
    // The pointer starts at the non-null sentinel 0x1 and the length at -7, so takeOutput can tell
    // whether the export touched the pointer at all.
    unsigned char* buffer = reinterpret_cast<unsigned char*>(0x1);
    int length = -7;
    int result = velqor_encrypt_aes("S1", type, key.data(), static_cast<int>(key.size()), plain.data(),
                                    static_cast<int>(plain.size()), &buffer, &length, false,
                                    iv.empty() ? nullptr : iv.data(), static_cast<int>(iv.size()),
                                    aad.empty() ? nullptr : aad.data(), static_cast<int>(aad.size()), &handler_);
    takeOutput(result, buffer, length, out);
    return result;
  }
  int decrypt(const Bytes& key, const Bytes& cipher, const Bytes& iv, Bytes& out) {
    unsigned char* buffer = reinterpret_cast<unsigned char*>(0x1);
    int length = -7;
    int result = velqor_decrypt_aes("S1", key.data(), static_cast<int>(key.size()), cipher.data(),
                                    static_cast<int>(cipher.size()), &buffer, &length, false,
                                    iv.empty() ? nullptr : iv.data(), static_cast<int>(iv.size()), &handler_);
    takeOutput(result, buffer, length, out);
    return result;
  }
  // On success the malloc'ed buffer is the caller's; on failure no buffer is left behind.
  void takeOutput(int result, unsigned char* buffer, int length, Bytes& out) {
    out.clear();
    if (result == 0) {
      ASSERT_NE(nullptr, buffer);
      out.assign(buffer, buffer + length);
      std::free(buffer);
    } else if (buffer != reinterpret_cast<unsigned char*>(0x1)) {
      EXPECT_EQ(nullptr, buffer);
    }
  }
  PKSC11Handler handler_;
};

TEST_F(HostAesTest, EverySixModesMatchOpenSsl) {
  for (const ModeCase& mode : kModes) {
    for (size_t size : {16u, 32u, 33u, 1000u}) {
      // Non-ECB rows run all four sizes. ECB rows skip 33 and 1000, which are not multiples of 16,
      // so they run only 16 and 32.
      if (!mode.padding && !mode.gcm && size % 16 != 0) continue;  // ECB takes whole blocks
      SCOPED_TRACE(std::string(mode.cipher) + " nonce " + std::to_string(mode.ivLength) + " size " +
                   std::to_string(size));
      const Bytes key = pattern(mode.keyLength, 1), iv = pattern(mode.ivLength, 2), plain = pattern(size, 3);
      // Only GCM takes 20 bytes of AAD. The other modes get none.
      const Bytes aad = mode.gcm ? pattern(20, 4) : Bytes();
      Bytes cipher;
      ASSERT_EQ(0, encrypt(mode.type, key, plain, iv, aad, cipher));
      EXPECT_EQ(openSslEncrypt(mode, key, iv, aad, plain), cipher);
      if (mode.gcm) {
        // GCM output is the ciphertext, as long as the plaintext, followed by the 16-byte tag.
        EXPECT_EQ(plain.size() + 16, cipher.size());
      }
    }
  }
}

TEST_F(HostAesTest, CbcDecryptionReadsOpenSslCiphertextWithEitherKeySize) {
  for (const ModeCase& mode : {kModes[0], kModes[1]}) {
    // The sizes straddle the 16-byte block. 1 and 15 give one block of ciphertext, while 16 and 17
    // give two, since a full block of padding is added at 16.
    for (size_t size : {1u, 15u, 16u, 17u, 500u}) {
      const Bytes key = pattern(mode.keyLength, 9), iv = pattern(16, 8), plain = pattern(size, 7);
      Bytes out;
      ASSERT_EQ(0, decrypt(key, openSslEncrypt(mode, key, iv, {}, plain), iv, out));
      EXPECT_EQ(plain, out);
    }
  }
  // The last decryption in the loop is 500 bytes with AES-256, so its line is the one checked.
  EXPECT_TRUE(logged("decryptAes: Successfully decrypted 500 bytes for serial = S1"));
}

TEST_F(HostAesTest, SuccessLinesNameTheModeFamily) {
  Bytes out;
  ASSERT_EQ(0, encrypt(ENCRYPTION_AES_128_ECB, pattern(16, 1), pattern(32, 2), {}, {}, out));
  // The success line for an ECB call names CBC. The GCM line below counts the tag, 5 + 16 = 21
  // bytes.
  EXPECT_TRUE(logged("encryptAes: Successfully encrypted 32 bytes for serial = S1 using mode CBC"));
  ASSERT_EQ(0, encrypt(ENCRYPTION_AES_256_GCM, pattern(32, 1), pattern(5, 2), pattern(12, 3), {}, out));
  EXPECT_TRUE(logged("encryptAes: Successfully encrypted 21 bytes for serial = S1 using mode GCM"));
}

TEST_F(HostAesTest, EncryptionRefusalsFollowTheCodeTable) {
  const Bytes key16 = pattern(16, 1), key32 = pattern(32, 1), plain = pattern(32, 2);
  const Bytes iv16 = pattern(16, 3), iv12 = pattern(12, 3);
  Bytes out;
  // Each row names one refusal. Bad sizes or keys answer -1, a wrong IV or nonce length answers
  // -3, and a mode that cannot take the input (a partial ECB block, unknown type 9) answers -5.
  const struct {
    const char* name;
    EncryptionType type;
    Bytes key, plain, iv;
    int expected;
  } cases[] = {
      {"empty plaintext", ENCRYPTION_AES_128_CBC, key16, {}, iv16, -1},
      {"key of 20 bytes", ENCRYPTION_AES_128_CBC, pattern(20, 1), plain, iv16, -1},
      {"AES-256 with a 16-byte key", ENCRYPTION_AES_256_CBC, key16, plain, iv16, -1},
      {"AES-256-GCM with a 24-byte key", ENCRYPTION_AES_256_GCM, pattern(24, 1), plain, iv12, -1},
      {"CBC with a 12-byte IV", ENCRYPTION_AES_128_CBC, key16, plain, iv12, -3},
      {"CBC without IV", ENCRYPTION_AES_256_CBC, key32, plain, {}, -3},
      {"GCM with an 8-byte nonce", ENCRYPTION_AES_128_GCM, key16, plain, pattern(8, 1), -3},
      {"ECB with a partial block", ENCRYPTION_AES_128_ECB, key16, pattern(20, 1), {}, -5},
      {"unknown mode", static_cast<EncryptionType>(9), key32, plain, iv16, -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, encrypt(c.type, c.key, c.plain, c.iv, {}, out)) << c.name;
  }
  // A longer key buffer than the mode reads is fine: AES-128 reads the first 16 of 32 bytes.
  EXPECT_EQ(0, encrypt(ENCRYPTION_AES_128_ECB, key32, plain, {}, {}, out));

  int length = 0;
  unsigned char* buffer = nullptr;
  // A null output pointer or a null length pointer answers -2, before the key or data are looked
  // at.
  EXPECT_EQ(-2, velqor_encrypt_aes("S1", ENCRYPTION_AES_128_ECB, key16.data(), 16, plain.data(), 32, nullptr,
                                   &length, false, nullptr, 0, nullptr, 0, &handler_));
  EXPECT_EQ(-2, velqor_encrypt_aes("S1", ENCRYPTION_AES_128_ECB, key16.data(), 16, plain.data(), 32, &buffer,
                                   nullptr, false, nullptr, 0, nullptr, 0, &handler_));
  // A null serial, a negative AAD length and a negative plaintext length all answer -1.
  EXPECT_EQ(-1, velqor_encrypt_aes(nullptr, ENCRYPTION_AES_128_ECB, key16.data(), 16, plain.data(), 32, &buffer,
                                   &length, false, nullptr, 0, nullptr, 0, &handler_));
  EXPECT_EQ(-1, velqor_encrypt_aes("S1", ENCRYPTION_AES_128_GCM, key16.data(), 16, plain.data(), 32, &buffer,
                                   &length, false, iv12.data(), 12, nullptr, -4, &handler_));
  EXPECT_EQ(-1, velqor_encrypt_aes("S1", ENCRYPTION_AES_128_GCM, key16.data(), 16, plain.data(), -32, &buffer,
                                   &length, false, iv12.data(), 12, nullptr, 0, &handler_));
  // The last two calls passed &buffer, and after their refusals it is still null.
  EXPECT_EQ(nullptr, buffer);
  // The expected log lines, one per refusal kind, including the encryption failure status the
  // handler reports.
  for (const char* line : {"encryptAes: Invalid input parameters.", "encryptAes: Output pointers are null.",
                           "encryptAes: AES-CBC requires 16-byte IV.",
                           "encryptAes: AES-GCM requires 12- or 16-byte nonce.",
                           "encryptAes: Encryption failed. Status = 11"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
}

TEST_F(HostAesTest, DecryptionRefusalsFollowTheCodeTable) {
  const Bytes key16 = pattern(16, 1), iv = pattern(16, 2);
  // 40 bytes of CBC plaintext give 48 bytes of ciphertext, three whole blocks.
  const Bytes cipher = openSslEncrypt(kModes[0], key16, iv, {}, pattern(40, 3));
  Bytes out;
  // Empty ciphertext answers -1.
  EXPECT_EQ(-1, decrypt(key16, {}, iv, out));
  EXPECT_EQ(-4, decrypt(pattern(24, 1), cipher, {}, out));  // the IV is tested before the key length
  EXPECT_EQ(-4, decrypt(key16, cipher, pattern(12, 1), out));
  // With a valid IV, a 24-byte key is refused as an unsupported length (-5). This length is
  // allowed by AES but not by this entry point.
  EXPECT_EQ(-5, decrypt(pattern(24, 1), cipher, iv, out));
  EXPECT_EQ(-7, decrypt(pattern(16, 9), cipher, iv, out));  // wrong key: padding does not check out
  // Cutting 3 bytes leaves 45, not whole blocks. That is not caught as a separate refusal but
  // surfaces as the same -7 as a padding failure.
  EXPECT_EQ(-7, decrypt(key16, Bytes(cipher.begin(), cipher.end() - 3), iv, out));
  int length = 0;
  // A null output pointer answers -2 here as well.
  EXPECT_EQ(-2, velqor_decrypt_aes("S1", key16.data(), 16, cipher.data(), static_cast<int>(cipher.size()), nullptr,
                                   &length, false, iv.data(), 16, &handler_));
  for (const char* line : {"decryptAes: Invalid input parameters", "Invalid or missing IV for AES-CBC decryption.",
                           "Unsupported AES key length: 24", "AES decryption failed. Status: 11"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
}

// All six streaming exports answer 0 yet write nothing. The length keeps its 1234 and every output
// byte stays 0xEE.
TEST_F(HostAesTest, StreamingEntryPointsAreNotOfferedAndTouchNothing) {
  const Bytes key = pattern(16, 1), iv = pattern(16, 2);
  unsigned char output[64];
  std::fill(std::begin(output), std::end(output), 0xEE);
  int length = 1234;
  EXPECT_EQ(0, velqor_encrypt_aes_init("S1", ENCRYPTION_AES_128_CBC, key.data(), 16, iv.data(), 16, nullptr, 0,
                                       false, &handler_));
  EXPECT_EQ(0, velqor_encrypt_aes_update("S1", ENCRYPTION_AES_128_CBC, key.data(), 16, output, &length, &handler_));
  EXPECT_EQ(0, velqor_encrypt_aes_final("S1", output, &length, ENCRYPTION_AES_128_CBC, &handler_));
  EXPECT_EQ(0, velqor_decrypt_aes_init("S1", key.data(), 16, iv.data(), 16, false, &handler_));
  EXPECT_EQ(0, velqor_decrypt_aes_update("S1", key.data(), 16, output, &length, &handler_));
  EXPECT_EQ(0, velqor_decrypt_aes_final("S1", output, &length, ENCRYPTION_AES_128_CBC, &handler_));
  EXPECT_EQ(1234, length);
  for (unsigned char byte : output) EXPECT_EQ(0xEE, byte);
}

}  // namespace
