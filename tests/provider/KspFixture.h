/*
 * Each test starts from a reset fake core and cleared PIN states, with a single token holding
 * three key pairs, and a provider opened through the key storage function table under the name the
 * provider answers to. Keys opened with openKey are remembered in opened and freed in TearDown
 * before the provider itself, after which the fixture checks that no output buffer is still
 * outstanding. The log capture and the scripted prompt are members, so they exist before SetUp
 * runs and go away only after TearDown. sign wraps SignHash with a fixed hash and PKCS #1 padding
 * info naming SHA256.
 */
#pragma once
// A provider opened through the function table against the fake core: one token with an RSA-2048
// key for both uses, an ECDSA P-256 signing key and an RSA-1024 decryption key, the scripted
// prompt installed, and helpers that keep each test to what it shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wintypes/Ncrypt.h"
#include "provider/KspEntries.h"
#include "provider/OutputBuffers.h"
#include "provider/PinState.h"
#include "tests/provider/FakeCore.h"
#include "tests/provider/ScriptedPrompt.h"
#include "tests/support/LogCapture.h"

namespace tests {

constexpr const char* kFakeSerial = "FAKE0001";

// Builds a key name by writing the two uppercase hex digits of idByte sixteen times, so 0x11 gives
// "1111…11", 32 characters in all.
inline std::u16string idName(uint8_t idByte) {
  static const char* digits = "0123456789ABCDEF";
  std::u16string name;
  for (int i = 0; i < 16; ++i) {
    name.push_back(static_cast<char16_t>(digits[idByte >> 4]));
    name.push_back(static_cast<char16_t>(digits[idByte & 15]));
  }
  return name;
}

class KspFixture : public ::testing::Test {
 protected:
  static constexpr uint8_t kRsaId = 0x11;
  static constexpr uint8_t kEcId = 0x22;
  static constexpr uint8_t kSmallId = 0x33;

  void SetUp() override {
    fake::reset();
    provider::pinStates().clearAll();
    fake::FakeCore& c = fake::core();
    c.tokens = {kFakeSerial};
    c.keyPairs[kFakeSerial] = {fake::makeKeyPair(kRsaId, 2, 3, "signer"), fake::makeKeyPair(kEcId, 5, 1),
                               fake::makeKeyPair(kSmallId, 1, 2)};
    table = provider::keyStorageFunctionTable();
    // A failed ASSERT here ends SetUp and gtest skips the test body; TearDown still runs, and its
    // check on provider skips FreeProvider when nothing was opened.
    ASSERT_EQ(table->OpenProvider(&provider, u"Velqor Cryptographic Provider CSP", 0), 0);
  }

  void TearDown() override {
    for (NCRYPT_KEY_HANDLE key : opened) table->FreeKey(provider, key);
    if (provider) table->FreeProvider(provider);
    // Runs after every key and the provider are freed, so a buffer handed out by any call in the
    // test and never released through FreeBuffer fails the test here.
    EXPECT_EQ(provider::outstandingOutputs(), 0u) << "every buffer handed out was freed through FreeBuffer";
  }

  NCRYPT_KEY_HANDLE openKey(uint8_t idByte) {
    NCRYPT_KEY_HANDLE key = 0;
    std::u16string name = idName(idByte);
    // EXPECT rather than ASSERT lets the test go on after a failed open; the handle, 0 in that
    // case, is still recorded and returned.
    EXPECT_EQ(table->OpenKey(provider, &key, name.c_str(), 0, 0), 0);
    opened.push_back(key);
    return key;
  }

  SECURITY_STATUS sign(NCRYPT_KEY_HANDLE key, std::vector<BYTE>& signature, DWORD flags = NCRYPT_PAD_PKCS1_FLAG,
                       size_t hashSize = 32) {
    // 32 bytes matches the SHA256 digest length named in the padding info; a different hashSize
    // gives a hash whose length does not match it.
    std::vector<BYTE> hash(hashSize, 0x42);
    BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
    signature.assign(1024, 0);
    DWORD length = 0;
    SECURITY_STATUS status = table->SignHash(provider, key, &padding, hash.data(), static_cast<DWORD>(hash.size()),
                                             signature.data(), static_cast<DWORD>(signature.size()), &length, flags);
    // On failure the signature is emptied, so a test never sees bytes left over from the 1024-byte
    // scratch buffer.
    signature.resize(status == 0 ? length : 0);
    return status;
  }

  LogCapture log;
  ScopedScriptedPrompt prompt;
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
  NCRYPT_PROV_HANDLE provider = 0;
  std::vector<NCRYPT_KEY_HANDLE> opened;
};

}  // namespace tests
