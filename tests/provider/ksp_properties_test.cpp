// Properties: the getter rule over every answered property, the settable key properties, and the
// certificate that belongs to a key.
#include <cstring>

#include "tests/provider/KspFixture.h"

namespace tests {
namespace {

// Pairs a property name with the exact byte size its value must report.
struct GetterCase {
  const char16_t* name;
  DWORD size;
};

// A key of 0 selects a provider property instead of a key property. Three calls check the rule: a
// size query with no buffer, a buffer one byte short, and a buffer with 8 spare bytes.
void checkGetterRule(NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table, NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key,
                     const GetterCase& c) {
  auto get = [&](BYTE* output, DWORD outputSize, DWORD* result) {
    return key ? table->GetKeyProperty(provider, key, c.name, output, outputSize, result, 0)
               : table->GetProviderProperty(provider, c.name, output, outputSize, result, 0);
  };
  DWORD size = 0;
  ASSERT_EQ(get(nullptr, 0, &size), 0);
  EXPECT_EQ(size, c.size);
  // Every byte is set to 0xEE first, so any write before or after the value shows up.
  std::vector<BYTE> buffer(c.size + 8, 0xEE);
  size = 0;
  EXPECT_EQ(get(buffer.data(), c.size - 1, &size), NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, c.size) << "the size comes with the refusal";
  EXPECT_EQ(buffer[0], 0xEE) << "nothing is written into a short buffer";
  EXPECT_EQ(get(buffer.data(), static_cast<DWORD>(buffer.size()), &size), 0);
  EXPECT_EQ(size, c.size);
  // Index c.size is the first byte after the value; for Impl Type that is buffer[4].
  EXPECT_EQ(buffer[c.size], 0xEE) << "nothing is written past the value";
}

TEST_F(KspFixture, ProviderPropertiesFollowTheGetterRule) {
  const GetterCase cases[] = {{u"Name", 68},           {u"Impl Type", 4},       {u"Version", 4},
                              {u"Algorithm Name", 8}, {u"Max Name Length", 4}, {u"Security Descr Support", 4}};
  for (const GetterCase& c : cases) {
    // Turns the UTF-16 name into chars one unit at a time, which works for these ASCII names.
    SCOPED_TRACE(std::string(c.name, c.name + std::u16string(c.name).size()));
    checkGetterRule(table, provider, 0, c);
  }
  DWORD size = 0;
  // Use Count is refused just like a name the provider does not know.
  EXPECT_EQ(table->GetProviderProperty(provider, u"Use Count", nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(table->GetProviderProperty(provider, u"Nonsense", nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
  // A null result pointer is refused even for a supported property.
  EXPECT_EQ(table->GetProviderProperty(provider, u"Name", nullptr, 0, nullptr, 0), NTE_INVALID_PARAMETER);
  DWORD value = 0;
  ASSERT_EQ(table->GetProviderProperty(provider, u"Impl Type", reinterpret_cast<BYTE*>(&value), 4, &size, 0), 0);
  // 9 is NCRYPT_IMPL_HARDWARE_FLAG (1) combined with NCRYPT_IMPL_REMOVABLE_FLAG (8).
  EXPECT_EQ(value, 9u);
  // HWND Handle is accepted even with no value at all; any other name is refused.
  EXPECT_EQ(table->SetProviderProperty(provider, u"HWND Handle", nullptr, 0, 0), 0);
  EXPECT_EQ(table->SetProviderProperty(provider, u"Other", nullptr, 0, 0), NTE_NOT_SUPPORTED);
}

TEST_F(KspFixture, KeyPropertiesFollowTheGetterRule) {
  NCRYPT_KEY_HANDLE rsa = openKey(kRsaId);
  NCRYPT_KEY_HANDLE ec = openKey(kEcId);
  // Name and Unique Name take 66 bytes, which is 33 UTF-16 units, the size of the name buffer
  // below. Lengths takes 16 bytes, the four DWORDs of NCRYPT_SUPPORTED_LENGTHS.
  const GetterCase rsaCases[] = {{u"Name", 66},        {u"Unique Name", 66},    {u"Algorithm Name", 8},
                                 {u"Algorithm Group", 8}, {u"Length", 4},      {u"Lengths", 16},
                                 {u"Key Usage", 4},    {u"Export Policy", 4},  {u"Block Length", 4},
                                 {u"Key Type", 4},     {u"Provider Handle", 8}, {u"ChainingMode", 32}};
  for (const GetterCase& c : rsaCases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::u16string(c.name).size()));
    checkGetterRule(table, provider, rsa, c);
  }
  // The EC key reports algorithm name and group values of other sizes than the RSA key's.
  checkGetterRule(table, provider, ec, {u"Algorithm Name", 22});
  checkGetterRule(table, provider, ec, {u"Algorithm Group", 12});
  // The EC key reports the same range as an RSA key: 1024 to 4096 bits in steps of 1024,
  // defaulting to 2048.
  NCRYPT_SUPPORTED_LENGTHS lengths{};
  DWORD size = 0;
  ASSERT_EQ(table->GetKeyProperty(provider, ec, u"Lengths", reinterpret_cast<BYTE*>(&lengths), 16, &size, 0), 0);
  EXPECT_EQ(lengths.dwMinLength, 1024u);
  EXPECT_EQ(lengths.dwMaxLength, 4096u);
  EXPECT_EQ(lengths.dwIncrement, 1024u);
  EXPECT_EQ(lengths.dwDefaultLength, 2048u);
  char16_t name[33] = {};
  // 66 bytes exactly fills the 33 char16_t of the buffer, so the terminator fits as well.
  ASSERT_EQ(table->GetKeyProperty(provider, rsa, u"Name", reinterpret_cast<BYTE*>(name), 66, &size, 0), 0);
  EXPECT_EQ(std::u16string(name), idName(kRsaId));
  EXPECT_EQ(table->GetKeyProperty(provider, rsa, u"Security Descr", nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
}

TEST_F(KspFixture, KeyUsageAndChainingModeSetters) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  auto usage = [&] {
    DWORD value = 0;
    DWORD size = 0;
    table->GetKeyProperty(provider, key, u"Key Usage", reinterpret_cast<BYTE*>(&value), 4, &size, 0);
    return value;
  };
  // 3 is NCRYPT_ALLOW_DECRYPT_FLAG (1) plus NCRYPT_ALLOW_SIGNING_FLAG (2).
  EXPECT_EQ(usage(), 3u);
  const struct {
    DWORD set;
    DWORD read;
  } cases[] = {{NCRYPT_ALLOW_SIGNING_FLAG, NCRYPT_ALLOW_SIGNING_FLAG},
               {0, NCRYPT_ALLOW_SIGNING_FLAG},
               {NCRYPT_ALLOW_DECRYPT_FLAG, NCRYPT_ALLOW_DECRYPT_FLAG},
               {3, 3}};
  for (const auto& c : cases) {
    DWORD value = c.set;
    ASSERT_EQ(table->SetKeyProperty(provider, key, u"Key Usage", reinterpret_cast<BYTE*>(&value), 4, 0), 0);
    EXPECT_EQ(usage(), c.read) << c.set;
  }
  std::u16string ecb = u"ChainingModeECB";
  std::u16string gcm = u"ChainingModeGCM";
  auto setMode = [&](std::u16string& mode) {
    // The size is in bytes and counts the terminator: 16 units times 2 is 32 bytes for these mode
    // names, matching the ChainingMode size above.
    return table->SetKeyProperty(provider, key, u"ChainingMode", reinterpret_cast<BYTE*>(&mode[0]),
                                 static_cast<DWORD>((mode.size() + 1) * 2), 0);
  };
  EXPECT_EQ(setMode(ecb), 0);
  EXPECT_EQ(setMode(gcm), NTE_NOT_SUPPORTED);
  char16_t mode[32] = {};
  DWORD size = 0;
  // 64 bytes is the whole 32-unit mode buffer.
  ASSERT_EQ(table->GetKeyProperty(provider, key, u"ChainingMode", reinterpret_cast<BYTE*>(mode), 64, &size, 0), 0);
  EXPECT_EQ(std::u16string(mode), u"ChainingModeECB") << "an unsupported mode leaves the mode as it was";
  EXPECT_EQ(table->SetKeyProperty(provider, key, u"Other", nullptr, 0, 0), NTE_NOT_SUPPORTED);
}

TEST_F(KspFixture, CertificateIsFoundByLabelThenByPublicKey) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  NCRYPT_KEY_HANDLE ec = openKey(kEcId);
  DWORD size = 0;
  // With no certificates on the token, the property answers NTE_NOT_FOUND.
  EXPECT_EQ(table->GetKeyProperty(provider, key, u"SmartCardKeyCertificate", nullptr, 0, &size, 0), NTE_NOT_FOUND);
  // A certificate for the EC key by its public key only, then one labelled for the RSA key.
  VelqorKeyPair ecPair = fake::makeKeyPair(kEcId, 5, 1);
  VelqorCertificate byKey;
  // The certificate bytes are the EC pair's public key, so only a public-key match can tie this
  // certificate to the EC key.
  std::memcpy(byKey.certificate, ecPair.publicKey, ecPair.publicKeyLength);
  byKey.certificateLength = ecPair.publicKeyLength;
  byKey.objectIdLength = 2;
  VelqorCertificate byLabel;
  std::memset(byLabel.certificate, 0xC1, 40);
  byLabel.certificateLength = 40;
  std::strcpy(byLabel.label, "signer");
  byLabel.objectIdLength = 2;
  fake::core().certificates[kFakeSerial] = {byKey, byLabel};
  std::vector<BYTE> der(64);
  // The RSA key gets the labelled certificate: 40 bytes, starting 0xC1.
  ASSERT_EQ(table->GetKeyProperty(provider, key, u"SmartCardKeyCertificate", der.data(), 64, &size, 0), 0);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(der[0], 0xC1);
  ASSERT_EQ(table->GetKeyProperty(provider, ec, u"SmartCardKeyCertificate", nullptr, 0, &size, 0), 0);
  // The EC key gets the certificate matched by its public key, whose length equals the public key
  // length.
  EXPECT_EQ(size, ecPair.publicKeyLength);
}

TEST_F(KspFixture, StoringACertificateChecksItsSize) {
  // The write goes to the token, so a validated PIN is stored first.
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> tooBig(3073, 0x30);
  // 3072 bytes is the largest certificate accepted: 3073 bytes is refused, and so is a null, empty
  // one.
  EXPECT_EQ(table->SetKeyProperty(provider, key, u"SmartCardKeyCertificate", tooBig.data(), 3073, 0),
            NTE_INVALID_PARAMETER);
  EXPECT_EQ(table->SetKeyProperty(provider, key, u"SmartCardKeyCertificate", nullptr, 0, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(table->SetKeyProperty(provider, key, u"SmartCardKeyCertificate", tooBig.data(), 3072, 0), 0);
  ASSERT_EQ(fake::core().certificates[kFakeSerial].size(), 1u);
  EXPECT_EQ(fake::core().certificates[kFakeSerial][0].certificateLength, 3072u);
  // The stored certificate is labelled "signer". That is the same label the RSA key's certificate
  // was found by in the test above.
  EXPECT_EQ(std::string(fake::core().certificates[kFakeSerial][0].label), "signer");
}

}  // namespace
}  // namespace tests
