// Provider and key objects through the function table: open, enumeration, key lookup, creation and
// generation, handles that are not ours.
#include "tests/provider/KspFixture.h"

namespace tests {
namespace {

TEST(KspOpen, NoTokenMeansDeviceNotFoundAndNoHandle) {
  LogCapture log;
  fake::reset();
  // 0x77 is a sentinel: a failed open must leave the caller's handle untouched.
  NCRYPT_PROV_HANDLE provider = 0x77;
  EXPECT_EQ(provider::keyStorageFunctionTable()->OpenProvider(&provider, nullptr, 0), NTE_DEVICE_NOT_FOUND);
  EXPECT_EQ(provider, 0x77u);
  EXPECT_TRUE(log.contains("KSP: No valid token connected"));
  // A null output pointer fails as an invalid parameter.
  EXPECT_EQ(provider::keyStorageFunctionTable()->OpenProvider(nullptr, nullptr, 0), NTE_INVALID_PARAMETER);
}

TEST(KspOpen, ATokenWhoseKeysCouldNotBeReadFailsTheOpen) {
  fake::reset();
  fake::core().tokens = {"UNREADKSP1"};
  // The fake makes device setup return -700 for the only listed token.
  fake::core().initDeviceResult = -700;
  NCRYPT_PROV_HANDLE provider = 0x77;
  // The failure comes back as NTE_FAIL, and the handle is again left as it was.
  EXPECT_EQ(provider::keyStorageFunctionTable()->OpenProvider(&provider, nullptr, 0), NTE_FAIL);
  EXPECT_EQ(provider, 0x77u);
  // Once setup succeeds the same token opens, so the earlier failed open is not remembered.
  fake::core().initDeviceResult = 0;
  ASSERT_EQ(provider::keyStorageFunctionTable()->OpenProvider(&provider, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(provider::keyStorageFunctionTable()->FreeProvider(provider), ERROR_SUCCESS);
}

// The provider's token is the first listed; one whose keys could not be read is passed over,
// never shown as holding none.
TEST(KspOpen, ATokenWhoseKeysCouldNotBeReadIsNeverTheProvidersToken) {
  // Two runs: in the first, the first token's keys cannot be read; in the second, they can. The
  // first key enumerated must be 0x22 when the first token is passed over, and 0x21 otherwise.
  const struct {
    const char* first;
    const char* second;
    bool firstUnread;
  } cases[] = {{"KSPTWO-A1", "KSPTWO-B1", true}, {"KSPTWO-A2", "KSPTWO-B2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fake::twoTokensOneUnread(c.first, c.second, 0x22, c.firstUnread);
    NCRYPT_PROV_HANDLE provider = 0;
    ASSERT_EQ(provider::keyStorageFunctionTable()->OpenProvider(&provider, nullptr, 0), ERROR_SUCCESS);
    NCryptKeyName* name = nullptr;
    PVOID state = nullptr;
    ASSERT_EQ(provider::keyStorageFunctionTable()->EnumKeys(provider, nullptr, &name, &state, 0), 0);
    EXPECT_EQ(std::u16string(name->pszName), idName(c.firstUnread ? 0x22 : 0x21));
    // The key name and the enumeration state are both released through FreeBuffer.
    EXPECT_EQ(provider::keyStorageFunctionTable()->FreeBuffer(name), 0);
    EXPECT_EQ(provider::keyStorageFunctionTable()->FreeBuffer(state), 0);
    EXPECT_EQ(provider::keyStorageFunctionTable()->FreeProvider(provider), ERROR_SUCCESS);
  }
}

TEST(KspTable, VersionAndSlotsAreInTheRoutersOrder) {
  // The version must be 1.0, and a few slots must point at their matching entry points.
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = provider::keyStorageFunctionTable();
  EXPECT_EQ(table->Version.MajorVersion, 1);
  EXPECT_EQ(table->Version.MinorVersion, 0);
  EXPECT_EQ(table->OpenProvider, &provider::KSPOpenProvider);
  EXPECT_EQ(table->FreeBuffer, &provider::KSPFreeBuffer);
  EXPECT_EQ(table->SignHash, &provider::KSPSignHash);
  EXPECT_EQ(table->FreeSecret, &provider::KSPFreeSecret);
  // The 26 function pointers from OpenProvider onward are read as one array, and each must be set.
  // The failure message counts slots from 1.
  const void* const* slots = reinterpret_cast<const void* const*>(&table->OpenProvider);
  for (int i = 0; i < 26; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
}

TEST_F(KspFixture, EnumKeysWalksTheListThenEnds) {
  // Keys come back in the fake's order, each with its algorithm name and legacy spec: the RSA keys
  // as key exchange and the P-256 key as signature.
  const struct {
    uint8_t id;
    std::u16string algorithm;
    DWORD spec;
  } expected[] = {{kRsaId, u"RSA", AT_KEYEXCHANGE}, {kEcId, u"ECDSA_P256", AT_SIGNATURE},
                  {kSmallId, u"RSA", AT_KEYEXCHANGE}};
  PVOID state = nullptr;
  for (const auto& e : expected) {
    NCryptKeyName* name = nullptr;
    ASSERT_EQ(table->EnumKeys(provider, nullptr, &name, &state, 0), 0);
    EXPECT_EQ(std::u16string(name->pszName), idName(e.id));
    EXPECT_EQ(std::u16string(name->pszAlgid), e.algorithm);
    EXPECT_EQ(name->dwLegacyKeySpec, e.spec);
    EXPECT_EQ(table->FreeBuffer(name), 0);
  }
  // A key added after enumeration began is not seen. The state carries the list from the first
  // call, so the next call ends the walk.
  fake::core().keyPairs[kFakeSerial].push_back(fake::makeKeyPair(0x44, 2, 1));
  NCryptKeyName* name = nullptr;
  EXPECT_EQ(table->EnumKeys(provider, nullptr, &name, &state, 0), NTE_NO_MORE_ITEMS) << "the list of the first call";
  // The state is freed once. A second free and a state the provider never handed out are both
  // rejected.
  EXPECT_EQ(table->FreeBuffer(state), 0);
  EXPECT_EQ(table->FreeBuffer(state), NTE_INVALID_PARAMETER) << "a freed state is not ours any more";
  int forged[8] = {};
  PVOID forgedState = forged;
  EXPECT_EQ(table->EnumKeys(provider, nullptr, &name, &forgedState, 0), NTE_INVALID_PARAMETER);
}

TEST_F(KspFixture, EnumAlgorithmsByOperationMask) {
  // Mask 0 and the signature mask list all four algorithms, the encryption mask lists only RSA,
  // and mask 0x20 lists none but still succeeds. count starts at 99, so a call that leaves it
  // unchanged fails the size check.
  const struct {
    DWORD mask;
    std::vector<std::u16string> names;
  } cases[] = {{0, {u"RSA", u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521"}},
               {NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION, {u"RSA"}},
               {NCRYPT_SIGNATURE_OPERATION, {u"RSA", u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521"}},
               {0x20, {}}};
  for (const auto& c : cases) {
    DWORD count = 99;
    NCryptAlgorithmName* list = nullptr;
    ASSERT_EQ(table->EnumAlgorithms(provider, c.mask, &count, &list, 0), 0);
    ASSERT_EQ(count, c.names.size()) << c.mask;
    for (DWORD i = 0; i < count; ++i) {
      EXPECT_EQ(std::u16string(list[i].pszName), c.names[i]);
      // Only an RSA entry at index 0 is reported as an encryption interface; every other entry is
      // a signature interface.
      EXPECT_EQ(list[i].dwClass, i == 0 && c.names[0] == u"RSA" ? NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE
                                                                 : NCRYPT_SIGNATURE_INTERFACE);
    }
    EXPECT_EQ(table->FreeBuffer(list), 0);
  }
}

TEST_F(KspFixture, OpenKeyMatchesTheExactUpperCaseIdOnly) {
  // Key id 0xAB gives a name with hex letters, so its lower-case form differs from it.
  fake::core().keyPairs[kFakeSerial].push_back(fake::makeKeyPair(0xAB, 2, 3));
  std::u16string lower = idName(0xAB);
  for (char16_t& c : lower) c = static_cast<char16_t>(std::tolower(c));
  // Only the exact upper-case names of existing keys open. The lower-case name, an empty name, a
  // word and an unknown id all give no key.
  const struct {
    std::u16string name;
    SECURITY_STATUS status;
  } cases[] = {{idName(kRsaId), 0}, {idName(0xAB), 0}, {lower, NTE_NO_KEY}, {u"", NTE_NO_KEY}, {u"signer", NTE_NO_KEY},
               {idName(0x99), NTE_NO_KEY}};
  for (const auto& c : cases) {
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(table->OpenKey(provider, &key, c.name.c_str(), 0, 0), c.status) << c.name.size();
    if (key) opened.push_back(key);
  }
  // A null output pointer is an invalid parameter even with a valid name.
  EXPECT_EQ(table->OpenKey(provider, nullptr, idName(kRsaId).c_str(), 0, 0), NTE_INVALID_PARAMETER);
}

TEST_F(KspFixture, HandlesThatAreNotOursAreInvalid) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  NCRYPT_KEY_HANDLE freed = 0;
  ASSERT_EQ(table->OpenKey(provider, &freed, idName(kEcId).c_str(), 0, 0), 0);
  ASSERT_EQ(table->FreeKey(provider, freed), 0);
  DWORD size = 0;
  // The bad key handles are one already freed, the provider's own handle, an arbitrary number and
  // an offset into a live key. Every entry point must reject them, including ImportKey when the
  // bad handle is passed as its import key.
  const NCRYPT_KEY_HANDLE badKeys[] = {freed, provider, 0x1234, key + 8};
  for (NCRYPT_KEY_HANDLE bad : badKeys) {
    EXPECT_EQ(table->GetKeyProperty(provider, bad, u"Length", nullptr, 0, &size, 0), NTE_INVALID_HANDLE);
    std::vector<BYTE> signature;
    EXPECT_EQ(sign(bad, signature), NTE_INVALID_HANDLE);
    EXPECT_EQ(table->FreeKey(provider, bad), NTE_INVALID_HANDLE);
    NCRYPT_KEY_HANDLE imported = 0;
    BYTE blob[32] = {1};
    EXPECT_EQ(table->ImportKey(provider, bad, u"OpaqueTransport", nullptr, &imported, blob, sizeof blob, 0),
              NTE_INVALID_HANDLE)
        << "the import-key argument is checked too";
  }
  // The bad provider handles are a key handle, 0 and an arbitrary number.
  const NCRYPT_PROV_HANDLE badProviders[] = {key, 0, 0x1234};
  for (NCRYPT_PROV_HANDLE bad : badProviders) {
    EXPECT_EQ(table->GetProviderProperty(bad, u"Name", nullptr, 0, &size, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(table->FreeProvider(bad), NTE_INVALID_HANDLE);
  }
  NCRYPT_PROV_HANDLE second = 0;
  ASSERT_EQ(table->OpenProvider(&second, nullptr, 0), 0);
  ASSERT_EQ(table->FreeProvider(second), 0);
  // A provider handle that has been freed once is no longer valid.
  EXPECT_EQ(table->FreeProvider(second), NTE_INVALID_HANDLE);
  // Freeing key handle 0 succeeds and does nothing.
  EXPECT_EQ(table->FreeKey(provider, 0), 0);
}

TEST_F(KspFixture, IsAlgSupported) {
  // Four key algorithms and four hashes are accepted.
  for (const char16_t* name : {u"RSA", u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521", u"SHA1", u"SHA256", u"SHA384",
                               u"SHA512"}) {
    EXPECT_EQ(table->IsAlgSupported(provider, name, 0), 0);
  }
  EXPECT_EQ(table->IsAlgSupported(provider, u"AES", 0), NTE_NOT_SUPPORTED);
  // Names are compared exactly, so lower-case rsa is refused.
  EXPECT_EQ(table->IsAlgSupported(provider, u"rsa", 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(table->IsAlgSupported(provider, nullptr, 0), NTE_INVALID_PARAMETER);
}

TEST_F(KspFixture, CreatedKeysAreGeneratedAtFinalize) {
  // Without a length, RSA defaults to 2048 bits. The fake records code 3 for the AT_SIGNATURE RSA
  // key, 2 for the other RSA cases and 6 for P-384. Only the key-exchange spec gives decrypt
  // usage; the rest allow signing.
  const struct {
    const char16_t* algorithm;
    DWORD spec;
    DWORD length;  // 0: not set
    uint32_t code;
    DWORD bits;
    DWORD usageFlags;
  } cases[] = {{u"RSA", AT_KEYEXCHANGE, 0, 2, 2048, NCRYPT_ALLOW_DECRYPT_FLAG},
               {u"RSA", AT_SIGNATURE, 3072, 3, 3072, NCRYPT_ALLOW_SIGNING_FLAG},
               {u"RSA", 0, 1536, 2, 1536, NCRYPT_ALLOW_SIGNING_FLAG},
               {u"ECDSA_P384", 0, 0, 6, 384, NCRYPT_ALLOW_SIGNING_FLAG}};
  // One PIN is queued for all four keys, and the check after the loop expects it to be asked only
  // once.
  prompt->answer({"1234"});
  for (const auto& c : cases) {
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(table->CreatePersistedKey(provider, &key, c.algorithm, nullptr, c.spec, 0), 0);
    opened.push_back(key);
    // Length is set between creation and finalize, because the key is made on the token only at
    // FinalizeKey.
    if (c.length) {
      DWORD length = c.length;
      ASSERT_EQ(table->SetKeyProperty(provider, key, u"Length", reinterpret_cast<BYTE*>(&length), 4, 0), 0);
    }
    ASSERT_EQ(table->FinalizeKey(provider, key, 0), 0);
    DWORD value = 0;
    DWORD size = 0;
    ASSERT_EQ(table->GetKeyProperty(provider, key, u"Length", reinterpret_cast<BYTE*>(&value), 4, &size, 0), 0);
    EXPECT_EQ(value, c.bits);
    ASSERT_EQ(table->GetKeyProperty(provider, key, u"Key Usage", reinterpret_cast<BYTE*>(&value), 4, &size, 0), 0);
    EXPECT_EQ(value, c.usageFlags);
    EXPECT_EQ(fake::core().keyPairs[kFakeSerial].back().algorithm, c.code);
  }
  EXPECT_EQ(prompt->asked(), 1) << "the PIN is asked once and then recorded";
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(table->CreatePersistedKey(provider, &key, u"DSA", nullptr, 0, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(table->CreatePersistedKey(provider, &key, nullptr, nullptr, 0, 0), NTE_INVALID_PARAMETER);
}

// An opened key already exists on the token, so finalizing it neither prompts nor generates.
TEST_F(KspFixture, FinalizeOfAnOpenedKeyAsksNothing) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  EXPECT_EQ(table->FinalizeKey(provider, key, 0), 0);
  EXPECT_EQ(prompt->asked(), 0);
  EXPECT_EQ(fake::core().generateCalls, 0);
}

TEST_F(KspFixture, DeleteKeyEndsTheHandle) {
  prompt->answer({"1234"});
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(table->OpenKey(provider, &key, idName(kSmallId).c_str(), 0, 0), 0);
  // DeleteKey also ends the handle, and two of the fake's three key pairs remain.
  ASSERT_EQ(table->DeleteKey(provider, key, 0), 0);
  EXPECT_EQ(table->FreeKey(provider, key), NTE_INVALID_HANDLE);
  EXPECT_EQ(fake::core().keyPairs[kFakeSerial].size(), 2u);
}

TEST_F(KspFixture, TheFourUnofferedEntries) {
  // Change notification, secret agreement and key derivation are refused as not supported, while
  // freeing a secret succeeds.
  EXPECT_EQ(table->NotifyChangeKey(provider, nullptr, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(table->SecretAgreement(provider, 0, 0, nullptr, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(table->DeriveKey(provider, 0, nullptr, nullptr, nullptr, 0, nullptr, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(table->FreeSecret(provider, 0), 0);
}

}  // namespace
}  // namespace tests
