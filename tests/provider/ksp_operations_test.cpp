// Signing, decryption, encryption and verification through the table against the fake core.
#include <chrono>
#include <cstring>
#include <thread>

#include "provider/DeviceMonitor.h"
#include "tests/provider/KspFixture.h"

namespace tests {
namespace {

// Each key is asked twice: first with a null output (a size query), then with a buffer one byte
// short. Both answers carry the full signature size: 256 bytes for the RSA key, 64 for the EC key
// and 128 for the small key.
TEST_F(KspFixture, SignatureSizeQueriesAskNoPin) {
  const struct {
    uint8_t id;
    DWORD size;
  } cases[] = {{kRsaId, 256}, {kEcId, 64}, {kSmallId, 128}};
  for (const auto& c : cases) {
    NCRYPT_KEY_HANDLE key = openKey(c.id);
    DWORD size = 0;
    BYTE hash[32] = {};
    EXPECT_EQ(table->SignHash(provider, key, nullptr, hash, 32, nullptr, 0, &size, 0), 0);
    EXPECT_EQ(size, c.size);
    // Here c.size - 1 is 255, 63 or 127. The refusal must still report the full size so the caller
    // can retry with a big enough buffer.
    std::vector<BYTE> shortBuffer(c.size - 1);
    size = 0;
    EXPECT_EQ(table->SignHash(provider, key, nullptr, hash, 32, shortBuffer.data(), c.size - 1, &size, 0),
              NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, c.size);
  }
  // Neither kind of query reached the PIN prompt or the core's signing call, so the size comes
  // from the key alone.
  EXPECT_EQ(prompt->asked(), 0);
  EXPECT_EQ(fake::core().signCalls, 0);
}

// The PIN is asked for once, and only then is PSS padding refused; the core is never asked to
// sign.
TEST_F(KspFixture, PssIsRefusedAfterThePin) {
  prompt->answer({"1234"});
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature, NCRYPT_PAD_PSS_FLAG), NTE_NOT_SUPPORTED);
  EXPECT_EQ(prompt->asked(), 1);
  EXPECT_EQ(fake::core().signCalls, 0);
}

TEST_F(KspFixture, EcdsaSignaturesAreRawAndSized) {
  // A PIN stored as already validated lets the sign go ahead without a prompt.
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  NCRYPT_KEY_HANDLE key = openKey(kEcId);
  std::vector<BYTE> signature;
  ASSERT_EQ(sign(key, signature), 0);
  // The signature is the same fixed 64 bytes that the size query reported for this key.
  EXPECT_EQ(signature.size(), 64u);
}

TEST_F(KspFixture, ATokenPulledMidSignFailsCleanlyAndTheMonitorForgetsIt) {
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  // The hook empties the fake's token list while the sign call runs, as if the token were pulled
  // out; the core then returns -101.
  fake::core().duringSign = [] { fake::core().tokens.clear(); };
  fake::core().signResults = {-101};
  std::vector<BYTE> signature;
  // A core failure code of -101 comes back from the table as NTE_INTERNAL_ERROR.
  EXPECT_EQ(sign(key, signature), NTE_INTERNAL_ERROR);
  // The monitor now lists devices through the emptied fake, so the serial is missing and its PIN
  // record should be erased.
  provider::DeviceMonitor monitor([] { return velqor_getConnectedDeviceList(false, nullptr); }, 5);
  monitor.start();
  // Polls at most 500 times 10 ms, about 5 s, and stops as soon as the record is gone.
  for (int i = 0; i < 500 && provider::pinStates().hasRecord(kFakeSerial); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  monitor.stop();
  EXPECT_FALSE(provider::pinStates().hasRecord(kFakeSerial)) << "the PIN state was erased";
}

TEST_F(KspFixture, EncryptionTypeFollowsTheKeyLength) {
  const uint8_t ids[] = {0x51, 0x52, 0x53, 0x54};
  for (uint32_t code = 1; code <= 4; ++code) {
    // Adds four key pairs whose second makeKeyPair argument runs from 1 to 4, one per id.
    fake::core().keyPairs[kFakeSerial].push_back(fake::makeKeyPair(ids[code - 1], code, 3));
  }
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  for (uint32_t code = 1; code <= 4; ++code) {
    NCRYPT_KEY_HANDLE key = openKey(ids[code - 1]);
    BYTE input[16] = {1, 2, 3};
    std::vector<BYTE> output(512);
    DWORD size = 0;
    ASSERT_EQ(table->Encrypt(provider, key, input, 16, nullptr, output.data(), 512, &size, NCRYPT_PAD_OAEP_FLAG), 0);
  }
  // Codes 1 to 4 reach the core as encryption types 7 to 10, one for each call in order. Every
  // OAEP call reaches the core as padding mode 4.
  EXPECT_EQ(fake::core().encryptTypes, (std::vector<int>{7, 8, 9, 10}));
  EXPECT_EQ(fake::core().paddingModes, (std::vector<int>{4, 4, 4, 4}));
  const std::vector<unsigned char>& der = fake::core().encryptKeys.front();
  // 0x30 is the DER SEQUENCE tag.
  EXPECT_EQ(der[0], 0x30) << "a raw modulus is wrapped in a SubjectPublicKeyInfo";
}

TEST_F(KspFixture, OaepWithAnotherHashIsNotSupported) {
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  // Any OAEP hash other than SHA1 is refused, for encryption and for decryption alike.
  BCRYPT_OAEP_PADDING_INFO sha256{u"SHA256", nullptr, 0};
  BYTE input[256] = {4, 1, 2, 3, 4};
  std::vector<BYTE> output(256);
  DWORD size = 0;
  EXPECT_EQ(table->Encrypt(provider, key, input, 16, &sha256, output.data(), 256, &size, NCRYPT_PAD_OAEP_FLAG),
            NTE_NOT_SUPPORTED);
  EXPECT_EQ(table->Decrypt(provider, key, input, 256, &sha256, output.data(), 256, &size, NCRYPT_PAD_OAEP_FLAG),
            NTE_NOT_SUPPORTED);
  BCRYPT_OAEP_PADDING_INFO sha1{u"SHA1", nullptr, 0};
  EXPECT_EQ(table->Encrypt(provider, key, input, 16, &sha1, output.data(), 256, &size, NCRYPT_PAD_OAEP_FLAG), 0);
  // Even with SHA1, decryption with OAEP is refused, while encryption with it succeeds.
  EXPECT_EQ(table->Decrypt(provider, key, input, 256, &sha1, output.data(), 256, &size, NCRYPT_PAD_OAEP_FLAG),
            NTE_NOT_SUPPORTED)
      << "the token removes PKCS #1 v1.5 padding only";
  // All the refusals came before any decryption reached the core.
  EXPECT_EQ(fake::core().decryptCalls, 0);
  EXPECT_EQ(table->Decrypt(provider, key, input, 256, nullptr, output.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG), 0);
  // In this test and the next, the reported plaintext length equals the first input byte: 4 here,
  // 10 there.
  EXPECT_EQ(size, 4u);
}

TEST_F(KspFixture, TokenDecryptionSizesAndShortBuffers) {
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  NCRYPT_KEY_HANDLE key = openKey(kSmallId);
  BYTE input[128] = {10};
  DWORD size = 0;
  // With a null output, the answer is the key's full block size, 128 bytes, not the plaintext
  // length.
  EXPECT_EQ(table->Decrypt(provider, key, input, 128, nullptr, nullptr, 0, &size, 0), 0);
  EXPECT_EQ(size, 128u);
  BYTE output[4];
  EXPECT_EQ(table->Decrypt(provider, key, input, 128, nullptr, output, 4, &size, 0), NTE_BUFFER_TOO_SMALL);
  // The short buffer is refused, but the exact plaintext length, 10, is reported.
  EXPECT_EQ(size, 10u);
  // The next core decryption returns 49. The table answers it with one new prompt and one retry
  // with the answered PIN.
  fake::core().decryptResults = {49};
  prompt->answer({"1234"});
  BYTE big[16];
  EXPECT_EQ(table->Decrypt(provider, key, input, 128, nullptr, big, 16, &size, 0), 0);
  EXPECT_EQ(prompt->asked(), 1) << "one re-prompt after single sign-on expired";
}

// Verification needs no PIN. It accepts the signature starting 0x5A and rejects the one starting
// 0x5B. A null hash gives NTE_INVALID_PARAMETER, and key handle 0 gives NTE_INVALID_HANDLE.
TEST_F(KspFixture, VerifySignatureOnTheHost) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  BYTE hash[32] = {};
  BYTE good[256] = {0x5A};
  BYTE bad[256] = {0x5B};
  EXPECT_EQ(table->VerifySignature(provider, key, nullptr, hash, 32, good, 256, 0), 0);
  EXPECT_EQ(table->VerifySignature(provider, key, nullptr, hash, 32, bad, 256, 0), NTE_BAD_SIGNATURE);
  EXPECT_EQ(table->VerifySignature(provider, key, nullptr, nullptr, 0, good, 256, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(table->VerifySignature(provider, 0, nullptr, hash, 32, good, 256, 0), NTE_INVALID_HANDLE);
  EXPECT_EQ(prompt->asked(), 0);
}

}  // namespace
}  // namespace tests
