// The log lines of the symmetric services, read back from the log file at level 3.
#include "crypto/CryptoAES.h"
#include "crypto/CryptoCMAC.h"
#include "crypto/CryptoHash.h"
#include "tests/support/LogFixture.h"
#include "tests/crypto_symmetric/TestBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace symtest;

namespace {

// Each test starts from the base fixture's setup and then sets the machine log level to 3, so the
// DEBUG "entered" lines and the ERROR lines are written to the log that logged() reads.
class SymmetricLog : public tests::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    setMachineValues("\"logLevel\"=dword:00000003\n");
  }
  // Searches the whole log text for a substring. The expected lines end in "\n", so a message
  // cannot match as the prefix of a longer line. The log grows across calls within a test, so a
  // check sees every line written so far.
  bool logged(const std::string& line) const { return logText().find(line) != std::string::npos; }
};

// Encrypts exactly one 16-byte block with raw AES-128-ECB and padding off. This lets a test choose
// the plaintext a decryption will produce, including its last byte. The key must hold 16 bytes and
// the block at least 16.
Bytes ecbBlock(const Bytes& key, const Bytes& block) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(context, 0);
  Bytes out(16);
  int length = 0;
  EVP_EncryptUpdate(context, out.data(), &length, block.data(), 16);
  EVP_CIPHER_CTX_free(context);
  return out;
}

TEST_F(SymmetricLog, EntryLinesAtDebugLevel) {
  unsigned char digest[64];
  uint32_t length = 0;
  // The hash, CMAC and encrypt results are ignored here; only the "entered" lines each call writes
  // are checked.
  CryptoHash().generateHash(3, nullptr, 0, digest, sizeof digest, &length);
  Bytes key(16, 1), message = text("abc");
  CryptoCMAC::getCMAC(key, message);
  Bytes out(32);
  uint64_t written = 0;
  CryptoAES().aesEncrypt(5, 1, message.data(), message.size(), out.data(), out.size(), &written, key.data(), nullptr,
                         0, nullptr, 0);
  EXPECT_TRUE(logged("DEBUG ::=>[CNG] CryptoHash::generateHash entered\n"));
  EXPECT_TRUE(logged("DEBUG ::=>[CNG] CryptoCMAC::getCMAC entered (manual SP800-38B)\n"));
  EXPECT_TRUE(logged("DEBUG ::=>[CNG] CryptoAES::aesEncrypt entered\n"));
}

TEST_F(SymmetricLog, UnalignedInputWithoutPadding) {
  Bytes key(32, 2), input(15, 3), out(32);
  uint64_t written = 0;
  // The input is 15 bytes, one short of a block, and the flag argument is 0, which the expected
  // log line reports as padding disabled. The call returns 11, and the final step's error is
  // logged before the outer aesEncrypt line.
  EXPECT_EQ(CryptoAES().aesEncrypt(6, 0, input.data(), input.size(), out.data(), out.size(), &written, key.data(),
                                   nullptr, 0, nullptr, 0),
            11);
  EXPECT_TRUE(logged("ERROR ::=>aesEncryptFinal: input not block-aligned and padding disabled\n"));
  EXPECT_TRUE(logged("ERROR ::=>aesEncrypt: aesEncryptFinal failed\n"));
}

TEST_F(SymmetricLog, PaddingFaultsAreNamed) {
  Bytes key(16, 4), out(16);
  uint64_t written = 0;
  CryptoAES aes;
  Bytes block(16, 0x41);
  // A last byte of 17 claims more padding than a 16-byte block holds, which the expected line
  // reports as "invalid".
  block[15] = 17;
  Bytes sealed = ecbBlock(key, block);
  EXPECT_EQ(aes.aesDecrypt(5, 1, sealed.data(), 16, out.data(), out.size(), &written, key.data(), nullptr, 0, nullptr,
                           0),
            11);
  EXPECT_TRUE(logged("ERROR ::=>aesDecryptFinal: invalid PKCS7 padding\n"));
  // A last byte of 3 needs bytes 13 and 14 to be 3 as well, but they are 0x41, so this is reported
  // as "corrupt" rather than "invalid".
  block[15] = 3;
  sealed = ecbBlock(key, block);
  EXPECT_EQ(aes.aesDecrypt(5, 1, sealed.data(), 16, out.data(), out.size(), &written, key.data(), nullptr, 0, nullptr,
                           0),
            11);
  EXPECT_TRUE(logged("ERROR ::=>aesDecryptFinal: corrupt PKCS7 padding\n"));
}

TEST_F(SymmetricLog, GcmTagFailuresOnBothRoutes) {
  Bytes key(16, 5), nonce(16, 6), sealed(16, 0), out(1);
  uint64_t written = 0;
  CryptoAES aes;
  // The same zero-filled input is decrypted twice, with only the nonce length changed. Length 16
  // takes the route logged as "manual GCM", and length 12 takes the other route. Both return 11.
  EXPECT_EQ(aes.aesDecrypt(3, 0, sealed.data(), sealed.size(), out.data(), 0, &written, key.data(), nonce.data(), 16,
                           nullptr, 0),
            11);
  EXPECT_TRUE(logged("ERROR ::=>aesDecryptFinal: manual GCM decrypt/tag verification failed\n"));
  EXPECT_EQ(aes.aesDecrypt(3, 0, sealed.data(), sealed.size(), out.data(), 0, &written, key.data(), nonce.data(), 12,
                           nullptr, 0),
            11);
  EXPECT_TRUE(logged("ERROR ::=>aesDecryptFinal: GCM tag verification failed\n"));
}

TEST_F(SymmetricLog, DecryptionInitIsSilentEncryptionInitIsNot) {
  Bytes key(16, 7), input(16), out(32);
  uint64_t written = 0;
  CryptoAES aes;
  EXPECT_EQ(aes.aesDecrypt(9, 1, input.data(), 16, out.data(), out.size(), &written, key.data(), nullptr, 0, nullptr, 0),
            11);
  // This is checked before the encrypt call, because the log accumulates and the encrypt call
  // writes "initAlgo failed".
  EXPECT_FALSE(logged("initAlgo failed"));
  EXPECT_EQ(aes.aesEncrypt(9, 1, input.data(), 16, out.data(), out.size(), &written, key.data(), nullptr, 0, nullptr, 0),
            11);
  EXPECT_TRUE(logged("ERROR ::=>aesEncryptInit: initAlgo failed\n"));
  EXPECT_TRUE(logged("ERROR ::=>aesEncrypt: aesEncryptInit failed\n"));
}

TEST_F(SymmetricLog, TripleDesLines) {
  Bytes key(24, 8), iv(8, 9), input(8), out(8);
  uint32_t written = 0;
  CryptoAES aes;
  // A 24-byte key with a 16-byte IV length returns 12. The entry line is still logged, so it is
  // written before the IV check rejects the call.
  EXPECT_EQ(aes.decryp3des(input.data(), 8, out.data(), 8, &written, key.data(), iv.data(), 16), 12);
  EXPECT_TRUE(logged("ERROR ::=>decryp3des: IV must be 8 bytes!\n"));
  EXPECT_TRUE(logged("DEBUG ::=>[CNG] CryptoAES::decryp3des entered\n"));
}

}  // namespace
