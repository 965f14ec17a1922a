// The minidriver module driven through its function table against the fake core library: what an
// emulated token cannot easily provoke (oversize signatures, results 48/49, chosen attempt
// counts), the argument tables, and the record layouts under AddressSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/minidriver/fake_core/FakeCoreScript.h"
#include "tests/minidriver/support/ProviderHarness.h"
#include "tests/support/PasswordCheckResults.h"

namespace {

using provider::Bytes;
using provider::Card;
using provider::CountingAllocator;

// Builds a key pair whose credential id runs id, id+1 and so on: for 0x20 that is 20 21 ... 2F,
// the container name that OnlyRsaKeyPairsBecomeContainers expects. When 0 is passed, the modulus
// length defaults to 256 bytes. The modulus bytes count up from 0xA0 and wrap in uint8_t, so the
// last byte of a 128-byte modulus is 0xA0+127, which ContainerPropertiesAndBlobs reads back.
VelqorKeyPair makePair(uint8_t id, uint32_t algorithm, uint32_t usage, uint32_t modulusLength = 0) {
  VelqorKeyPair pair;
  for (size_t i = 0; i < sizeof pair.credentialId; ++i) pair.credentialId[i] = static_cast<uint8_t>(id + i);
  pair.algorithm = algorithm;
  pair.keyUsage = usage;
  pair.publicKeyLength = modulusLength ? modulusLength : 256;
  for (uint32_t i = 0; i < pair.publicKeyLength; ++i) pair.publicKey[i] = static_cast<uint8_t>(0xA0 + i);
  return pair;
}

// Loads the core library once per suite with RTLD_GLOBAL, before the module, so that the module's
// core symbols bind to it. Both stay loaded for the whole suite, and each test only resets the
// script. TearDown checks that the provider's allocations balance, so every block a test takes out
// through CountingAllocator must be released before the test ends.
class FakeCoreModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core_ = ::dlopen(VELQOR_FAKE_CORE_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(core_, nullptr) << provider::Module::lastError();
    module_ = new provider::Module(VELQOR_MINIDRIVER_PATH);
    ASSERT_TRUE(module_->loaded()) << provider::Module::lastError();
    // fakeCoreScript is declared extern "C", so dlsym finds it by its plain name. The script lives
    // inside the loaded library, and writes to it change what the module's next core call sees.
    script_ = reinterpret_cast<FakeCoreScript* (*)()>(::dlsym(core_, "fakeCoreScript"))();
  }
  static void TearDownTestSuite() {
    delete module_;
    module_ = nullptr;
  }

  // Each test binds a new serial (FAKE1, FAKE2 and so on), so that what the module keeps per
  // token, such as an accepted PIN, does not carry over from an earlier test. The default token
  // holds one pair of algorithm 2 and usage 3 with a 256-byte modulus. live_ records the allocator
  // count that TearDown compares against.
  void SetUp() override {
    script_->reset();
    serial_ = "FAKE" + std::to_string(++serials_);
    script_->tokens = {serial_};
    script_->keyPairs = {makePair(0x10, 2, 3)};
    script_->certificates.clear();
    live_ = CountingAllocator::live();
  }
  void TearDown() override { EXPECT_EQ(CountingAllocator::live(), live_) << "provider blocks left allocated"; }

  // EXPECT rather than ASSERT: a failed acquisition is reported, but the card is still returned,
  // so the test goes on and fails at its own checks.
  std::unique_ptr<Card> acquired(DWORD version = CARD_DATA_VERSION_SEVEN) {
    auto card = std::make_unique<Card>(*module_, 0, version);
    EXPECT_EQ(card->acquire(), SCARD_S_SUCCESS);
    return card;
  }

  static void* core_;
  static provider::Module* module_;
  static FakeCoreScript* script_;
  // Counts serials across the whole suite and is never reset, so serials never repeat within a
  // run.
  static int serials_;
  std::string serial_;
  long live_ = 0;
};

void* FakeCoreModule::core_ = nullptr;
provider::Module* FakeCoreModule::module_ = nullptr;
FakeCoreScript* FakeCoreModule::script_ = nullptr;
int FakeCoreModule::serials_ = 0;

// ---- Binding ----

TEST_F(FakeCoreModule, OnlyTheTokenAtrIsAccepted) {
  // Each case starts from the token's ATR and changes one thing. Only the unchanged 19 bytes are
  // accepted. A change to the last byte (index 18), a change to a historical byte, or one byte
  // more or fewer is refused with SCARD_E_UNKNOWN_CARD.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    DWORD expected;
  };
  const Case cases[] = {
      {"the token's ATR", [](Bytes&) {}, SCARD_S_SUCCESS},
      {"TCK differs", [](Bytes& atr) { atr[18] ^= 0x01; }, SCARD_E_UNKNOWN_CARD},
      {"a historical byte differs", [](Bytes& atr) { atr[10] = 'Y'; }, SCARD_E_UNKNOWN_CARD},
      {"cbAtr 18", [](Bytes& atr) { atr.pop_back(); }, SCARD_E_UNKNOWN_CARD},
      {"cbAtr 20", [](Bytes& atr) { atr.push_back(0x00); }, SCARD_E_UNKNOWN_CARD},
  };
  for (const Case& c : cases) {
    Bytes atr = provider::tokenAtr();
    c.change(atr);
    Card card(*module_, 0, CARD_DATA_VERSION_SEVEN, atr);
    EXPECT_EQ(card.acquire(), c.expected) << c.name;
  }
}

TEST_F(FakeCoreModule, MissingArgumentsAndOldVersionsAreRefusedBeforeTheAtr) {
  // A null CARD_DATA is refused before anything is read from it.
  EXPECT_EQ(module_->acquire()(nullptr, 0), ERROR_INVALID_PARAMETER);
  struct Case {
    const char* name;
    std::function<void(CARD_DATA*)> change;
    DWORD flags;
    DWORD expected;
  };
  // Every case keeps the token's ATR, so each refusal comes from the changed field or flag.
  const Case cases[] = {
      {"null pbAtr", [](CARD_DATA* d) { d->pbAtr = nullptr; }, 0, ERROR_INVALID_PARAMETER},
      {"null card name", [](CARD_DATA* d) { d->pwszCardName = nullptr; }, 0, ERROR_INVALID_PARAMETER},
      {"version 5", [](CARD_DATA* d) { d->dwVersion = 5; }, 0, ERROR_REVISION_MISMATCH},
      {"no-card key injection", [](CARD_DATA*) {}, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE, SCARD_E_UNSUPPORTED_FEATURE},
  };
  for (const Case& c : cases) {
    Card card(*module_, 0);
    c.change(card.data());
    EXPECT_EQ(card.acquire(c.flags), c.expected) << c.name;
  }
  // With no token connected, there is nothing to bind to.
  script_->tokens.clear();
  Card none(*module_, 0);
  EXPECT_EQ(none.acquire(), SCARD_E_NO_SMARTCARD);
}

TEST_F(FakeCoreModule, AKeyListTheTokenCouldNotGiveRefusesTheContext) {
  // The token holds no keys and says so: bound, with no containers.
  script_->keyPairs.clear();
  Card empty(*module_, 0);
  EXPECT_EQ(empty.acquire(), SCARD_S_SUCCESS);
  // Its lists cannot be read: never bound as a token without keys.
  script_->initDeviceResult = -700;
  // An empty key list is read again, and with initDevice failing, the context is refused rather
  // than bound as a token without keys.
  Card unread(*module_, 0);
  EXPECT_EQ(unread.acquire(), SCARD_E_COMM_DATA_LOST);
  // A list cached before still serves when the refresh fails.
  script_->keyPairs = {makePair(0x10, 2, 3)};
  // initDeviceResult is still -700 here; only the key list changed, and a list with keys is used
  // even though the refresh fails.
  Card cached(*module_, 0);
  EXPECT_EQ(cached.acquire(), SCARD_S_SUCCESS);
}

// A version-6 CARD_DATA is 416 bytes. The module fills only what fits, keeps dwVersion at 6 and
// can still sign. A caller that offers version 9 is answered with version 7 and gets the version-7
// entries, such as pfnCardCreateContainerEx.
TEST_F(FakeCoreModule, AVersionSixRecordIsFilledOnlyAsFarAsItReaches) {
  Card card(*module_, 0, CARD_DATA_VERSION_SIX);
  ASSERT_EQ(card.size(), 416u);
  ASSERT_EQ(card.acquire(), SCARD_S_SUCCESS);
  EXPECT_EQ(card->dwVersion, CARD_DATA_VERSION_SIX);
  ASSERT_NE(card->pfnCardSetProperty, nullptr);
  DWORD result = 0;
  EXPECT_EQ(card.sign(0, Bytes(32, 0x11), &result).size(), 256u);
  EXPECT_EQ(result, SCARD_S_SUCCESS);

  Card newer(*module_, 0, 9);
  ASSERT_EQ(newer.acquire(), SCARD_S_SUCCESS);
  EXPECT_EQ(newer->dwVersion, CARD_DATA_VERSION_SEVEN);
  EXPECT_NE(newer->pfnCardCreateContainerEx, nullptr);
}

TEST_F(FakeCoreModule, OnlyRsaKeyPairsBecomeContainers) {
  // The algorithm-6 pair is left out, so the pairs 0x20 and 0x30 fill the two map records. Each
  // CONTAINER_MAP_RECORD is 86 bytes: 80 bytes of UTF-16 name, then bFlags at 80, and the
  // signature and key-exchange sizes in bits, little-endian, at 82 and 84. The usage-3 pair is
  // record 0, with flags 3 (valid and default) and a 2048-bit signature key. The usage-2 pair is
  // record 1, with flags 1 and a 1024-bit exchange key.
  script_->keyPairs = {makePair(0x10, 6, 1, 65), makePair(0x20, 2, 3), makePair(0x30, 1, 2, 128)};
  auto card = acquired();
  Bytes map = card->readFile("cmapfile");
  ASSERT_EQ(map.size(), 2 * sizeof(CONTAINER_MAP_RECORD));
  EXPECT_EQ(provider::containerNameAt(map, 0), "202122232425262728292A2B2C2D2E2F");
  EXPECT_EQ(map[80], 3);
  EXPECT_EQ(map[82] | map[83] << 8, 2048);
  EXPECT_EQ(map[86 + 80], 1);
  EXPECT_EQ(map[86 + 84] | map[86 + 85] << 8, 1024);
  CARD_FILE_INFO info{};
  EXPECT_EQ((*card)->pfnCardGetFileInfo(card->data(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>("cmapfile"), &info),
            SCARD_S_SUCCESS);
  // 172 is the two 86-byte records.
  EXPECT_EQ(info.cbFileSize, 172u);
  // A null directory means the root, where cardcf lives. An unknown file there gives
  // FILE_NOT_FOUND, while an unknown directory gives DIR_NOT_FOUND, even for a file name that
  // exists elsewhere.
  EXPECT_EQ((*card)->pfnCardGetFileInfo(card->data(), nullptr, const_cast<LPSTR>("cardcf"), &info), SCARD_S_SUCCESS);
  EXPECT_EQ(info.cbFileSize, 6u);
  EXPECT_EQ((*card)->pfnCardGetFileInfo(card->data(), nullptr, const_cast<LPSTR>("nosuch"), &info),
            SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ((*card)->pfnCardGetFileInfo(card->data(), const_cast<LPSTR>("other"), const_cast<LPSTR>("cardid"), &info),
            SCARD_E_DIR_NOT_FOUND);
}

// Each list is a multi-string: names that each end in NUL, then one more NUL, and size counts
// every terminator. The root gives 5 + 10 + 7 + 1 = 23 bytes, and UserCerts gives 15 + 14 + 1 =
// 30. The returned block is handed back to CountingAllocator::release on every path.
TEST_F(FakeCoreModule, TheFileListsAreNamesOnly) {
  auto card = acquired();
  auto list = [&](const char* directory, DWORD flags, DWORD* result) {
    LPSTR names = nullptr;
    DWORD size = 0;
    *result = (*card)->pfnCardEnumFiles(card->data(), const_cast<LPSTR>(directory), &names, &size, flags);
    // A null names pointer yields an empty string, as after a refused call.
    std::string out(names ? names : "", names ? size : 0);
    CountingAllocator::release(names);
    return out;
  };
  DWORD result = 0;
  EXPECT_EQ(list(nullptr, 0, &result), std::string("mscp\0UserCerts\0CardCF\0\0", 23));
  EXPECT_EQ(list("UserCerts", 0, &result), std::string("SignatureCert0\0ExchangeCert0\0\0", 30));
  list("nowhere", 0, &result);
  EXPECT_EQ(result, SCARD_E_DIR_NOT_FOUND);
  // A nonzero flags value is refused.
  list(nullptr, 1, &result);
  EXPECT_EQ(result, SCARD_E_INVALID_PARAMETER);
}

TEST_F(FakeCoreModule, CertificateFilesFollowTheContainerIndex) {
  // Inserting at the front stores the certificates in the reverse order of the pairs, so the match
  // to a container has to come from the key rather than from list position: ksc0 still gets the
  // 256-byte certificate of pair 0, though that certificate sits last.
  script_->keyPairs = {makePair(0x10, 2, 3), makePair(0x20, 1, 2, 128)};
  for (const VelqorKeyPair& pair : script_->keyPairs) {
    VelqorCertificate certificate;  // the fake's certificate details carry these bytes as the public key
    std::memcpy(certificate.certificate, pair.publicKey, pair.publicKeyLength);
    certificate.certificateLength = pair.publicKeyLength;
    script_->certificates.insert(script_->certificates.begin(), certificate);
  }
  auto card = acquired();
  DWORD result = 0;
  EXPECT_EQ(card->readFile("ksc0", &result).size(), 256u);
  EXPECT_EQ(card->readFile("kxc1", &result).size(), 128u);
  EXPECT_EQ(card->readFile("kscx", &result).size(), 256u) << "no digits: container 0";
  card->readFile("ksc7", &result);
  EXPECT_EQ(result, SCARD_E_FILE_NOT_FOUND);
  // Two digits after ksc are refused, while CARDCF shows that the cache file's name is matched
  // regardless of case.
  card->readFile("KSC00", &result);
  EXPECT_EQ(result, SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(card->readFile("CARDCF", &result).size(), 6u);
  CARD_FILE_INFO info{};
  EXPECT_EQ((*card)->pfnCardGetFileInfo(card->data(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>("kxc1"), &info),
            SCARD_S_SUCCESS);
  EXPECT_EQ(info.cbFileSize, 128u);
  // pop_back removes pair 0's certificate (the first one inserted, now last), so container 0 has a
  // key but no certificate.
  script_->certificates.pop_back();
  card->readFile("ksc0", &result);
  EXPECT_EQ(result, SCARD_E_NO_KEY_CONTAINER) << "no certificate for the key";
  // A failing initDevice turns the lookup into ERROR_FILE_NOT_FOUND rather than the key-container
  // error above.
  script_->initDeviceResult = 5;
  card->readFile("ksc0", &result);
  EXPECT_EQ(result, ERROR_FILE_NOT_FOUND) << "the certificate refresh failed";
}

TEST_F(FakeCoreModule, ContainerPropertiesAndBlobs) {
  script_->keyPairs = {makePair(0x10, 2, 3), makePair(0x20, 1, 2, 128)};
  auto card = acquired();
  CARD_DATA* d = card->data();
  DWORD length = 0;
  BYTE small[3];
  // A 3-byte buffer is refused, and the 4 bytes it needs are reported in length.
  EXPECT_EQ(d->pfnCardGetContainerProperty(d, 0, u"PIN Identifier", small, 3, &length, 0), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 4u);
  CONTAINER_INFO info{};
  EXPECT_EQ(d->pfnCardGetContainerProperty(d, 1, u"Container Info", reinterpret_cast<PBYTE>(&info), sizeof info,
                                           &length, 0),
            SCARD_S_SUCCESS);
  // A public key blob is a 20-byte header followed by the modulus: 20 + 128 = 148 here, and 20 +
  // 256 = 276 for container 0 below. Container 1 holds a usage-2 key, so only the key-exchange
  // blob is filled and the signature pointer stays null.
  EXPECT_EQ(info.cbKeyExPublicKey, 148u);
  EXPECT_EQ(info.pbSigPublicKey, nullptr);
  ASSERT_NE(info.pbKeyExPublicKey, nullptr);
  // Bytes 4 and 5 hold the key algorithm little-endian, 00 A4. Byte 20 is the first modulus byte,
  // which is the last byte of the big-endian modulus that makePair wrote.
  EXPECT_EQ(info.pbKeyExPublicKey[4], 0x00);
  EXPECT_EQ(info.pbKeyExPublicKey[5], 0xA4) << "CALG_RSA_KEYX";
  EXPECT_EQ(info.pbKeyExPublicKey[20], static_cast<uint8_t>(0xA0 + 127)) << "modulus least significant byte first";
  // The blob comes from CountingAllocator and is released here, or TearDown's count would differ.
  CountingAllocator::release(info.pbKeyExPublicKey);
  CONTAINER_INFO sig{};
  EXPECT_EQ(d->pfnCardGetContainerInfo(d, 0, 0, &sig), SCARD_S_SUCCESS);
  EXPECT_EQ(sig.cbSigPublicKey, 276u);
  EXPECT_EQ(sig.cbKeyExPublicKey, 0u);
  CountingAllocator::release(sig.pbSigPublicKey);
  // Only two containers exist, so index 2 has none.
  EXPECT_EQ(d->pfnCardGetContainerInfo(d, 2, 0, &sig), SCARD_E_NO_KEY_CONTAINER);
  EXPECT_EQ(d->pfnCardGetContainerProperty(d, 0, u"Other", small, 3, &length, 0), SCARD_E_UNSUPPORTED_FEATURE);
  PIN_ID user = ROLE_USER;
  EXPECT_EQ(d->pfnCardSetContainerProperty(d, 0, u"PIN Identifier", reinterpret_cast<PBYTE>(&user), 4, 0),
            SCARD_S_SUCCESS);
  // With the next allocation failing, the info call answers SCARD_E_NO_MEMORY instead of handing
  // out a blob.
  CountingAllocator::failNext() = true;
  EXPECT_EQ(d->pfnCardGetContainerInfo(d, 0, 0, &sig), SCARD_E_NO_MEMORY);
}

// ---- Signing ----

TEST_F(FakeCoreModule, ASizeOnlyCallGivesTheModulusSizeOfTheAlgorithmAndAllocatesNothing) {
  // Algorithms 1 to 4 go with moduli of 128 to 512 bytes. With CARD_BUFFER_SIZE_ONLY, the module
  // reports the size, allocates no signature and never calls the token, as signCalls staying 0
  // shows. Each iteration binds a fresh card over the changed key list.
  const std::pair<uint32_t, DWORD> cases[] = {{1, 128}, {2, 256}, {3, 384}, {4, 512}};
  for (auto [algorithm, n] : cases) {
    script_->keyPairs = {makePair(0x10, algorithm, 1, n)};
    auto card = acquired();
    Bytes hash(32, 0x5A);
    CARD_SIGNING_INFO info{};
    info.pbData = hash.data();
    info.cbData = 32;
    info.dwSigningFlags = CARD_BUFFER_SIZE_ONLY;
    EXPECT_EQ((*card)->pfnCardSignData(card->data(), &info), SCARD_S_SUCCESS) << algorithm;
    EXPECT_EQ(info.cbSignedData, n) << algorithm;
    EXPECT_EQ(info.pbSignedData, nullptr);
    EXPECT_EQ(script_->signCalls, 0);
  }
}

// The token's bytes run 01 to FF and then 00 at index 255, because i + 1 wraps in uint8_t.
// Reversed, 00 comes first, FF second and 01 last. The hash reaches the token unchanged.
TEST_F(FakeCoreModule, TheSignatureIsHandedOutLeastSignificantByteFirst) {
  Bytes signature(256);
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<uint8_t>(i + 1);  // 01 02 ... FF 00
  script_->signature = signature;
  auto card = acquired();
  Bytes hash(32, 0x33);
  CARD_SIGNING_INFO info{};
  info.pbData = hash.data();
  info.cbData = 32;
  ASSERT_EQ((*card)->pfnCardSignData(card->data(), &info), SCARD_S_SUCCESS);
  ASSERT_EQ(info.cbSignedData, 256u);
  EXPECT_EQ(info.pbSignedData[0], 0x00);
  EXPECT_EQ(info.pbSignedData[1], 0xFF);
  EXPECT_EQ(info.pbSignedData[255], 0x01);
  CountingAllocator::release(info.pbSignedData);
  EXPECT_EQ(script_->lastHash, hash);
  EXPECT_EQ(script_->lastPassword, "") << "no PIN cached: the token gets an empty password";
}

TEST_F(FakeCoreModule, AnOversizeSignatureIsRefusedWithoutOverflow) {
  // 300 bytes exceed the key's 256-byte modulus. The module refuses the result and leaves both
  // output fields cleared.
  script_->signature = Bytes(300, 0x42);
  auto card = acquired();
  Bytes hash(32, 1);
  CARD_SIGNING_INFO info{};
  info.pbData = hash.data();
  info.cbData = 32;
  EXPECT_EQ((*card)->pfnCardSignData(card->data(), &info), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(info.pbSignedData, nullptr);
  EXPECT_EQ(info.cbSignedData, 0u);
}

TEST_F(FakeCoreModule, AProviderAllocatorFailureOnSigningLeavesNoBlockAndNoSignature) {
  auto card = acquired();
  Bytes hash(32, 7);
  CARD_SIGNING_INFO info{};
  info.pbData = hash.data();
  info.cbData = 32;
  // failNext makes the provider's next allocation fail. The signature must then be neither handed
  // out nor left allocated, which TearDown checks as well.
  CountingAllocator::failNext() = true;
  EXPECT_EQ((*card)->pfnCardSignData(card->data(), &info), SCARD_E_NO_MEMORY);
  EXPECT_EQ(info.pbSignedData, nullptr);
  EXPECT_EQ(info.cbSignedData, 0u);
}

TEST_F(FakeCoreModule, CoreRefusalsReachTheProviderAsInvalidParameter) {
  // Results 48, 49 and -1 all reach the caller as SCARD_E_INVALID_PARAMETER, for signing and for
  // decryption alike; a new card is acquired for each code.
  for (int code : {48, 49, -1}) {
    script_->signResult = code;
    script_->decryptResult = code;
    auto card = acquired();
    DWORD result = 0;
    EXPECT_TRUE(card->sign(0, Bytes(32, 2), &result).empty());
    EXPECT_EQ(result, SCARD_E_INVALID_PARAMETER) << code;
    card->decrypt(0, Bytes(256, 3), AT_SIGNATURE, &result);
    EXPECT_EQ(result, SCARD_E_INVALID_PARAMETER) << code;
  }
}

// ---- Decryption ----

TEST_F(FakeCoreModule, DecryptionNeedsAKeyThatFitsTheKeySpec) {
  // Usage 3 and usage 1 keys serve AT_SIGNATURE, and usage 2 serves AT_KEYEXCHANGE. A key asked
  // for under the other spec has no container. Key specs 0 and 3 are refused as bad parameters.
  struct Case {
    uint32_t usage;
    DWORD keySpec;
    DWORD expected;
  };
  const Case cases[] = {
      {3, AT_SIGNATURE, SCARD_S_SUCCESS},    {3, AT_KEYEXCHANGE, SCARD_E_NO_KEY_CONTAINER},
      {2, AT_KEYEXCHANGE, SCARD_S_SUCCESS},  {2, AT_SIGNATURE, SCARD_E_NO_KEY_CONTAINER},
      {1, AT_SIGNATURE, SCARD_S_SUCCESS},    {1, AT_KEYEXCHANGE, SCARD_E_NO_KEY_CONTAINER},
      {3, 0, ERROR_INVALID_PARAMETER},       {3, 3, ERROR_INVALID_PARAMETER},
  };
  script_->plaintext = {0x41, 0x42};
  for (const Case& c : cases) {
    script_->keyPairs = {makePair(0x10, 2, c.usage)};
    auto card = acquired();
    DWORD result = 0;
    Bytes plain = card->decrypt(0, {0x0A, 0x0B, 0x0C}, c.keySpec, &result);
    EXPECT_EQ(result, c.expected) << "usage " << c.usage << " key spec " << c.keySpec;
    // Only the successful cases check the plaintext and what ciphertext the core received.
    if (c.expected == SCARD_S_SUCCESS) {
      EXPECT_EQ(plain, (Bytes{0x41, 0x42}));
      EXPECT_EQ(script_->lastCipher, (Bytes{0x0A, 0x0B, 0x0C})) << "the token gets the ciphertext big-endian";
    }
  }
}

TEST_F(FakeCoreModule, DecryptionChecksItsRecordVersionAndTheCallersRoom) {
  auto card = acquired();
  Bytes buffer = {1, 2, 3};
  CARD_RSA_DECRYPT_INFO info{};
  info.dwVersion = 1;
  info.dwKeySpec = AT_SIGNATURE;
  info.pbData = buffer.data();
  info.cbData = 3;
  EXPECT_EQ((*card)->pfnCardRSADecrypt(card->data(), &info), ERROR_REVISION_MISMATCH);
  // Four plaintext bytes cannot go back into the caller's 3-byte buffer.
  script_->plaintext = Bytes(4, 0x77);
  DWORD result = 0;
  card->decrypt(0, buffer, AT_SIGNATURE, &result);
  EXPECT_EQ(result, SCARD_E_INSUFFICIENT_BUFFER);
}

// ---- PINs ----

TEST_F(FakeCoreModule, PinLengthsOutsideFourToSixtyThreeNeverReachTheToken) {
  // Lengths 3 and 64 are refused before the token is asked, as validateCalls staying 0 shows;
  // lengths 4 and 63 reach it and match userPassword. SetUp is called by hand for each case, so
  // each length gets its own token and a reset script.
  const std::pair<size_t, DWORD> cases[] = {{3, SCARD_E_INVALID_PARAMETER}, {4, SCARD_S_SUCCESS},
                                            {63, SCARD_S_SUCCESS}, {64, SCARD_E_INVALID_PARAMETER}};
  for (auto [length, expected] : cases) {
    SetUp();
    std::string pin(length, '7');
    script_->userPassword = pin;
    auto card = acquired();
    EXPECT_EQ(card->authenticate(pin), expected) << length;
    EXPECT_EQ(script_->validateCalls, expected == SCARD_S_SUCCESS ? 1 : 0) << length;
  }
  // CardAuthenticatePin leaves the length to the token.
  SetUp();
  auto card = acquired();
  DWORD attempts = 0;
  // The same 3-character PIN through CardAuthenticatePin does reach the token, whose refusal comes
  // back as SCARD_W_WRONG_CHV.
  EXPECT_EQ((*card)->pfnCardAuthenticatePin(card->data(), const_cast<LPWSTR>(u"User"), reinterpret_cast<PBYTE>(const_cast<char*>("123")),
                                         3, &attempts),
            SCARD_W_WRONG_CHV);
  EXPECT_EQ(script_->validateCalls, 1);
}

TEST_F(FakeCoreModule, AWrongPinReportsTheAttemptsLeft) {
  struct Case {
    int attemptsLeft;
    DWORD ex;
    DWORD pin;
  };
  // With 0 attempts left, CardAuthenticateEx reports a blocked PIN, while CardAuthenticatePin
  // still answers with a wrong one; both pass out the token's count.
  const Case cases[] = {{2, SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV}, {0, SCARD_W_CHV_BLOCKED, SCARD_W_WRONG_CHV}};
  for (const Case& c : cases) {
    script_->attemptsLeft = c.attemptsLeft;
    auto card = acquired();
    DWORD attempts = 99;
    EXPECT_EQ(card->authenticate("9999", &attempts), c.ex) << c.attemptsLeft;
    EXPECT_EQ(attempts, static_cast<DWORD>(c.attemptsLeft));
    attempts = 99;
    EXPECT_EQ((*card)->pfnCardAuthenticatePin(card->data(), const_cast<LPWSTR>(u"User"),
                                           reinterpret_cast<PBYTE>(const_cast<char*>("9999")), 4, &attempts),
              c.pin);
    EXPECT_EQ(attempts, static_cast<DWORD>(c.attemptsLeft));
  }
}

// Only the token's verdict answers "wrong PIN" or "blocked", with the tries the token gave; what
// never reached the token's check answers the matching smart card error, reports no attempts and
// leaves a PIN another context had accepted in place.
TEST_F(FakeCoreModule, OnlyTheTokensVerdictReadsAsAWrongPin) {
  // A sentinel written before each call: a value still equal to it afterwards shows that the
  // module reported no count.
  constexpr DWORD kUntouched = 0xA5A5A5A5;
  constexpr int kUsbRefusal = 63, kUsbLocked = 64;
  struct Case {
    const char* name;
    int result;      // the core's result for the wrong PIN
    int tries;       // the count the token holds (the fake reports -701 for a token that is gone)
    DWORD ex;        // CardAuthenticateEx
    DWORD pin;       // CardAuthenticatePin
    DWORD attempts;  // reported by both, or kUntouched
  };
  const Case cases[] = {
      {"card refusal, tries left", kCardPinRefused, 2, SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV, 2},
      {"card refusal, none left", kCardPinRefused, 0, SCARD_W_CHV_BLOCKED, SCARD_W_WRONG_CHV, 0},
      {"USB token refusal", kUsbRefusal, 4, SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV, 4},
      {"USB token locked", kUsbLocked, 0, SCARD_W_CHV_BLOCKED, SCARD_W_WRONG_CHV, 0},
      {"refusal, count unreadable", kCardPinRefused, kClaimMissing, SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV, kUntouched},
      {"token not found", -1, 3, SCARD_E_NO_SMARTCARD, SCARD_E_NO_SMARTCARD, kUntouched},
      {"no such token", -106, 3, SCARD_E_NO_SMARTCARD, SCARD_E_NO_SMARTCARD, kUntouched},
      {"card removed, no reconnect", -101, 3, SCARD_W_REMOVED_CARD, SCARD_W_REMOVED_CARD, kUntouched},
      {"claim missing", kClaimMissing, 3, SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST, kUntouched},
      {"no answer", -700, 3, SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST, kUntouched},
      {"reader failure", -108, 3, SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST, kUntouched},
      {"card not ready", -201, 3, SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST, kUntouched},
      {"request not decrypted", 69, 3, SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST, kUntouched},
      {"resend asked twice", 256, 3, SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST, kUntouched},
      {"single sign-on expired", 49, 3, SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST, kUntouched},
      {"time mismatch", 48, 3, SCARD_E_UNEXPECTED, SCARD_E_UNEXPECTED, kUntouched},
      {"session key agreement", 24, 3, SCARD_E_UNEXPECTED, SCARD_E_UNEXPECTED, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    script_->wrongPasswordResult = c.result;
    script_->attemptsLeft = c.tries;
    // A first context logs in with the right PIN so that a PIN is cached, and a second one then
    // offers a wrong PIN. For -1, -101 and -106, the fake core reports kClaimMissing as the count,
    // whatever tries holds.
    auto accepted = acquired();
    ASSERT_EQ(accepted->authenticate("1234"), SCARD_S_SUCCESS);
    auto card = acquired();
    DWORD attempts = kUntouched;
    PBYTE pin = reinterpret_cast<PBYTE>(const_cast<char*>("9999"));
    EXPECT_EQ((*card)->pfnCardAuthenticateEx(card->data(), ROLE_USER, 0, pin, 4, nullptr, nullptr, &attempts), c.ex);
    EXPECT_EQ(attempts, c.attempts);
    // Only the two verdict results drop the cached PIN, so the first context's silent check then
    // fails. Any other failure leaves it able to authenticate silently.
    const bool verdict = c.ex == SCARD_W_WRONG_CHV || c.ex == SCARD_W_CHV_BLOCKED;
    EXPECT_EQ(accepted->authenticate("", nullptr, CARD_PIN_SILENT_CONTEXT),
              verdict ? SCARD_W_CARD_NOT_AUTHENTICATED : SCARD_S_SUCCESS)
        << "only a verdict drops the accepted PIN";
    attempts = kUntouched;
    EXPECT_EQ((*card)->pfnCardAuthenticatePin(card->data(), const_cast<LPWSTR>(u"User"), pin, 4, &attempts), c.pin);
    EXPECT_EQ(attempts, c.attempts);
  }
}

// Every result of the core's password check, at both PIN entries: only the token's refusal codes
// answer "wrong PIN" or "blocked" and report attempts; every other code names what failed.
TEST_F(FakeCoreModule, OnlyTheTokensRefusalCodesAreAWrongPin) {
  using tests::password_checks::Reading;
  // Each row of everyResult gives a core result and how it should read, and the lambda maps that
  // reading to each entry's answer. A locked PIN reads as blocked only through CardAuthenticateEx,
  // and ClockMismatch and HostSide share SCARD_E_UNEXPECTED through the break.
  constexpr DWORD kUntouched = 0xA5A5A5A5;
  constexpr int kTriesLeft = 3;
  auto expected = [](Reading reading, bool authenticateEx) {
    switch (reading) {
      case Reading::Accepted: return SCARD_S_SUCCESS;
      case Reading::WrongPin: return SCARD_W_WRONG_CHV;
      case Reading::Locked: return authenticateEx ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
      case Reading::TokenGone: return SCARD_E_NO_SMARTCARD;
      case Reading::Unreachable: return SCARD_W_REMOVED_CARD;
      case Reading::DeviceError: return SCARD_E_COMM_DATA_LOST;
      case Reading::ClockMismatch:
      case Reading::HostSide: break;
    }
    return SCARD_E_UNEXPECTED;
  };
  for (const auto& row : tests::password_checks::everyResult()) {
    SCOPED_TRACE(row.code);
    SetUp();  // a token of its own: an accepted PIN is not asked again
    script_->wrongPasswordResult = row.code;
    script_->attemptsLeft = kTriesLeft;
    auto card = acquired();
    PBYTE pin = reinterpret_cast<PBYTE>(const_cast<char*>("9999"));
    DWORD attempts = kUntouched;
    EXPECT_EQ((*card)->pfnCardAuthenticateEx(card->data(), ROLE_USER, 0, pin, 4, nullptr, nullptr, &attempts),
              expected(row.reading, true));
    // A WrongPin reading reports the token's 3. A Locked reading reports 0, though the script
    // offered 3. Every other failure leaves the sentinel.
    const DWORD reported = row.reading == Reading::WrongPin ? kTriesLeft : row.reading == Reading::Locked ? 0 : kUntouched;
    if (row.reading != Reading::Accepted) {
      EXPECT_EQ(attempts, reported);
    }
    attempts = kUntouched;
    EXPECT_EQ((*card)->pfnCardAuthenticatePin(card->data(), const_cast<LPWSTR>(u"User"), pin, 4, &attempts),
              expected(row.reading, false));
    if (row.reading != Reading::Accepted) {
      EXPECT_EQ(attempts, reported);
    }
  }
}

// After the first login, the second context's identical PIN is checked against the cached one
// without a token call, and it reports 8 attempts, not the token's 3. A different PIN does go to
// the token, and its refusal empties the cache for every context, the first one included.
TEST_F(FakeCoreModule, AWrongPinNeverAuthenticatesASecondContext) {
  auto first = acquired();
  auto second = acquired();
  ASSERT_EQ(first->authenticate("1234"), SCARD_S_SUCCESS);
  DWORD attempts = 0;
  EXPECT_EQ(second->authenticate("1234", &attempts), SCARD_S_SUCCESS) << "the same PIN rides on the cache";
  EXPECT_EQ(attempts, 8u);
  EXPECT_EQ(script_->validateCalls, 1);
  EXPECT_EQ(second->authenticate("4321"), SCARD_W_WRONG_CHV) << "a different PIN goes to the token";
  EXPECT_EQ(script_->validateCalls, 2);
  EXPECT_EQ(first->authenticate("", nullptr, CARD_PIN_SILENT_CONTEXT), SCARD_W_CARD_NOT_AUTHENTICATED)
      << "the rejected PIN cleared the cache";
}

// None of these requests reaches the token: a silent PIN is only compared with the cached 1234. A
// longer, shorter or different PIN fails and leaves Authenticated State at 0. The same PIN, or no
// PIN bytes at all, succeeds and sets 2, the bit of the user role (1 << ROLE_USER). A failed
// silent attempt does not clear the cache, so the first login stays at 2.
TEST_F(FakeCoreModule, ASilentPinIsComparedWithTheAcceptedOneAndNeverSentToTheToken) {
  auto first = acquired();
  ASSERT_EQ(first->authenticate("1234"), SCARD_S_SUCCESS);
  const int validations = script_->validateCalls;
  const struct {
    const char* pin;  // null: no PIN bytes at all
    DWORD expected;
    uint8_t authenticatedState;
  } cases[] = {{"4321", SCARD_W_CARD_NOT_AUTHENTICATED, 0}, {"12345", SCARD_W_CARD_NOT_AUTHENTICATED, 0},
               {"123", SCARD_W_CARD_NOT_AUTHENTICATED, 0},  {"1234", SCARD_S_SUCCESS, 2},
               {nullptr, SCARD_S_SUCCESS, 2}};
  for (const auto& c : cases) {
    auto second = acquired();
    DWORD result = c.pin ? second->authenticate(c.pin, nullptr, CARD_PIN_SILENT_CONTEXT)
                         : (*second)->pfnCardAuthenticateEx(second->data(), ROLE_USER, CARD_PIN_SILENT_CONTEXT,
                                                            nullptr, 0, nullptr, nullptr, nullptr);
    const char* shown = c.pin ? c.pin : "(none)";
    EXPECT_EQ(result, c.expected) << shown;
    EXPECT_EQ(second->property(u"Authenticated State"), (Bytes{c.authenticatedState, 0, 0, 0})) << shown;
  }
  EXPECT_EQ(script_->validateCalls, validations) << "a silent request never reaches the token";
  EXPECT_EQ(first->property(u"Authenticated State"), (Bytes{2, 0, 0, 0})) << "the first login stands";
}

// The cached PIN goes along with the signature. cardcf is read before and after the logoff, and
// byte 1, the PIN freshness, must change. PIN set 2 holds the user role, so the cache is dropped,
// and the next signature goes with an empty password.
TEST_F(FakeCoreModule, TheCachedPinSignsAndALogoffWithPinSetTwoDropsIt) {
  auto card = acquired();
  ASSERT_EQ(card->authenticate("1234"), SCARD_S_SUCCESS);
  EXPECT_EQ(card->property(u"Authenticated State"), (Bytes{2, 0, 0, 0}));
  card->sign(0, Bytes(32, 9));
  EXPECT_EQ(script_->lastPassword, "1234");
  Bytes before = card->readFile("cardcf");
  EXPECT_EQ((*card)->pfnCardDeauthenticateEx(card->data(), 2, 0), SCARD_S_SUCCESS);
  Bytes after = card->readFile("cardcf");
  ASSERT_EQ(after.size(), 6u);
  EXPECT_NE(after[1], before[1]) << "PIN freshness steps";
  EXPECT_EQ(card->property(u"Authenticated State"), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(card->authenticate("", nullptr, CARD_PIN_SILENT_CONTEXT), SCARD_W_CARD_NOT_AUTHENTICATED);
  card->sign(0, Bytes(32, 9));
  EXPECT_EQ(script_->lastPassword, "");
  // Logging off admin is accepted, while the unknown user name Guest is a bad parameter.
  EXPECT_EQ((*card)->pfnCardDeauthenticate(card->data(), const_cast<LPWSTR>(u"admin"), 0), SCARD_S_SUCCESS);
  EXPECT_EQ((*card)->pfnCardDeauthenticate(card->data(), const_cast<LPWSTR>(u"Guest"), 0), ERROR_INVALID_PARAMETER);
}

// CARD_AUTHENTICATE_SESSION_PIN is refused. A call with no PIN bytes and nothing cached is a
// probe, and it answers SCARD_W_CARD_NOT_AUTHENTICATED.
TEST_F(FakeCoreModule, AuthenticateExRefusesSessionPinsAndAnswersProbes) {
  auto card = acquired();
  EXPECT_EQ(card->authenticate("1234", nullptr, CARD_AUTHENTICATE_SESSION_PIN), ERROR_INVALID_PARAMETER);
  EXPECT_EQ((*card)->pfnCardAuthenticateEx(card->data(), ROLE_USER, 0, nullptr, 0, nullptr, nullptr, nullptr),
            SCARD_W_CARD_NOT_AUTHENTICATED);
}

// ---- Properties ----

TEST_F(FakeCoreModule, EveryPropertyAnswersASizeQuery) {
  struct Case {
    const char16_t* name;
    DWORD flags;
    DWORD size;
  };
  // The serial is UTF-16 with its terminator, so FAKE7, five characters long, needs 12 bytes.
  const DWORD serialSize = static_cast<DWORD>(serial_.size() * 2 + 2);
  // PIN Information is asked for with flag 1 and Algorithms with flag 2. Each size must match both
  // the size query and the length of a real read.
  const Case cases[] = {
      {u"Card Identifier", 0, 16},       {u"Read Only Mode", 0, 4},        {u"Free Space", 0, 16},
      {u"Key Sizes", 0, 20},             {u"Capabilities", 0, 12},         {u"Cache Mode", 0, 4},
      {u"Card Serial Number", 0, serialSize},                              {u"PIN Information", 1, 36},
      {u"Supports Windows x.509 Enrollment", 0, 4},                        {u"PIN List", 0, 4},
      {u"Authenticated State", 0, 4},    {u"Algorithms", 2, 8},            {u"PIN Strength Verify", 0, 4},
      {u"Key Import Support", 0, 4},     {u"Padding Schemes", 0, 4},       {u"Chaining Modes", 0, 4},
  };
  auto card = acquired();
  for (const Case& c : cases) {
    DWORD needed = 0;
    // A null buffer of size 0 answers ERROR_INSUFFICIENT_BUFFER and fills needed with the full
    // size.
    EXPECT_EQ((*card)->pfnCardGetProperty(card->data(), c.name, nullptr, 0, &needed, c.flags), ERROR_INSUFFICIENT_BUFFER)
;
    EXPECT_EQ(needed, c.size);
    DWORD result = 0;
    EXPECT_EQ(card->property(c.name, c.flags, &result).size(), c.size);
    EXPECT_EQ(result, SCARD_S_SUCCESS);
  }
  DWORD needed = 0;
  EXPECT_EQ((*card)->pfnCardGetProperty(card->data(), u"No Such Property", nullptr, 0, &needed, 0),
            SCARD_E_UNSUPPORTED_FEATURE);
}

TEST_F(FakeCoreModule, PropertyValuesUseThePublishedEncodings) {
  auto card = acquired();
  EXPECT_EQ(card->property(u"Padding Schemes"), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(card->property(u"PIN List"), (Bytes{2, 0, 0, 0}));
  Bytes pinInfo = card->property(u"PIN Information", ROLE_USER);
  ASSERT_EQ(pinInfo.size(), sizeof(PIN_INFO));
  PIN_INFO info;
  std::memcpy(&info, pinInfo.data(), sizeof info);
  EXPECT_EQ(info.dwVersion, 6u);
  EXPECT_EQ(info.dwChangePermission, 2u);
  EXPECT_EQ(info.dwUnblockPermission, 4u);
  Bytes pinRoom(36);
  DWORD length = 0;
  // Flag 3 for PIN Information and flag 1 for Algorithms are refused as bad parameters, unlike the
  // 1 and 2 that the size test uses.
  EXPECT_EQ((*card)->pfnCardGetProperty(card->data(), u"PIN Information", pinRoom.data(), 36, &length, 3),
            SCARD_E_INVALID_PARAMETER);
  Bytes algorithms(64);
  EXPECT_EQ((*card)->pfnCardGetProperty(card->data(), u"Algorithms", algorithms.data(), 64, &length, 1),
            SCARD_E_INVALID_PARAMETER);
}

// The record's words as a caller reads them, without our enumerations: version, type, purpose,
// change and unblock permissions, cache policy (version, type, information), flags.
TEST_F(FakeCoreModule, PinInformationAnswersThePublishedPurposes) {
  // User and admin differ only in word 2, the purpose: 0 for the user and 4 for the admin. The
  // other words match, cache policy version 6 included.
  auto card = acquired();
  const struct {
    PIN_ID pin;
    uint32_t words[9];
  } cases[] = {{ROLE_USER, {6, 0, 0, 2, 4, 6, 0, 0, 0}}, {ROLE_ADMIN, {6, 0, 4, 2, 4, 6, 0, 0, 0}}};
  for (const auto& c : cases) {
    Bytes info = card->property(u"PIN Information", c.pin);
    ASSERT_EQ(info.size(), sizeof c.words) << "PIN id " << c.pin;
    for (size_t i = 0; i < 9; ++i) {
      uint32_t word = 0;
      std::memcpy(&word, info.data() + 4 * i, 4);
      EXPECT_EQ(word, c.words[i]) << "PIN id " << c.pin << ", word " << i;
    }
  }
}

// Writing the serial the card is bound to, without a terminator, is accepted, and any other serial
// is refused. Each listed property refuses a null buffer, and Parent Window also refuses a 4-byte
// value as too short.
TEST_F(FakeCoreModule, TheBoundSerialCannotBeChanged) {
  auto card = acquired();
  std::u16string same(serial_.begin(), serial_.end());
  std::u16string other = u"OTHER0001";
  auto set = [&](std::u16string& text) {
    return (*card)->pfnCardSetProperty(card->data(), u"Card Serial Number", reinterpret_cast<PBYTE>(&text[0]),
                                    static_cast<DWORD>(text.size() * 2), 0);
  };
  EXPECT_EQ(set(same), SCARD_S_SUCCESS);
  EXPECT_EQ(set(other), SCARD_E_UNSUPPORTED_FEATURE);
  for (const char16_t* name : {u"Cache Mode", u"Supports Windows x.509 Enrollment", u"Card Identifier",
                               u"Card Serial Number", u"PIN Information", u"Parent Window", u"PIN Context String",
                               u"PIN Strength Verify"}) {
    EXPECT_EQ((*card)->pfnCardSetProperty(card->data(), name, nullptr, 4, 0), ERROR_INVALID_PARAMETER);
  }
  DWORD window = 0;
  EXPECT_EQ((*card)->pfnCardSetProperty(card->data(), u"Parent Window", reinterpret_cast<PBYTE>(&window), 4, 0),
            ERROR_INSUFFICIENT_BUFFER);
}

// ---- Unsupported entries ----

TEST_F(FakeCoreModule, EveryUnsupportedEntryAnswersUnsupportedEvenWithNullArguments) {
  // Every call passes null or zero for all of its arguments, the context included, and must still
  // return SCARD_E_UNSUPPORTED_FEATURE, so these entries answer without reading their arguments.
  // The size check pins the table at 26 entries.
  auto card = acquired();
  CARD_DATA* d = card->data();
  const std::vector<std::pair<const char*, std::function<DWORD()>>> entries = {
      {"CardAuthenticateChallenge", [&] { return d->pfnCardAuthenticateChallenge(nullptr, nullptr, 0, nullptr); }},
      {"CardChangeAuthenticator",
       [&] { return d->pfnCardChangeAuthenticator(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr); }},
      {"CardChangeAuthenticatorEx",
       [&] { return d->pfnCardChangeAuthenticatorEx(nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr); }},
      {"CardConstructDHAgreement", [&] { return d->pfnCardConstructDHAgreement(nullptr, nullptr); }},
      {"CardCreateContainer", [&] { return d->pfnCardCreateContainer(nullptr, 0, 0, 0, 0, nullptr); }},
      {"CardCreateContainerEx", [&] { return d->pfnCardCreateContainerEx(nullptr, 0, 0, 0, 0, nullptr, 0); }},
      {"CardCreateDirectory", [&] { return d->pfnCardCreateDirectory(nullptr, nullptr, InvalidDirAc); }},
      {"CardCreateFile", [&] { return d->pfnCardCreateFile(nullptr, nullptr, nullptr, 0, InvalidAc); }},
      {"CardDeleteContainer", [&] { return d->pfnCardDeleteContainer(nullptr, 0, 0); }},
      {"CardDeleteDirectory", [&] { return d->pfnCardDeleteDirectory(nullptr, nullptr); }},
      {"CardDeleteFile", [&] { return d->pfnCardDeleteFile(nullptr, nullptr, nullptr, 0); }},
      {"CardDeriveKey", [&] { return d->pfnCardDeriveKey(nullptr, nullptr); }},
      {"CardDestroyDHAgreement", [&] { return d->pfnCardDestroyDHAgreement(nullptr, 0, 0); }},
      {"CardDestroyKey", [&] { return d->pfnCardDestroyKey(nullptr, 0); }},
      {"CardGetAlgorithmProperty",
       [&] { return d->pfnCardGetAlgorithmProperty(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0); }},
      {"CardGetChallenge", [&] { return d->pfnCardGetChallenge(nullptr, nullptr, nullptr); }},
      {"CardGetChallengeEx", [&] { return d->pfnCardGetChallengeEx(nullptr, 0, nullptr, nullptr, 0); }},
      {"CardGetKeyProperty", [&] { return d->pfnCardGetKeyProperty(nullptr, 0, nullptr, nullptr, 0, nullptr, 0); }},
      {"CardGetSharedKeyHandle", [&] { return d->pfnCardGetSharedKeyHandle(nullptr, nullptr, 0, nullptr, nullptr, nullptr); }},
      {"CardImportSessionKey",
       [&] { return d->pfnCardImportSessionKey(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0); }},
      {"CardProcessEncryptedData",
       [&] { return d->pfnCardProcessEncryptedData(nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0); }},
      {"CardSetKeyProperty", [&] { return d->pfnCardSetKeyProperty(nullptr, 0, nullptr, nullptr, 0, 0); }},
      {"CardUnblockPin", [&] { return d->pfnCardUnblockPin(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0); }},
      {"CardWriteFile", [&] { return d->pfnCardWriteFile(nullptr, nullptr, nullptr, 0, nullptr, 0); }},
      {"MDEncryptData", [&] { return d->pfnMDEncryptData(nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr); }},
      {"MDImportSessionKey", [&] { return d->pfnMDImportSessionKey(nullptr, nullptr, nullptr, nullptr, 0, nullptr); }},
  };
  ASSERT_EQ(entries.size(), 26u);
  for (const auto& [name, call] : entries) EXPECT_EQ(call(), SCARD_E_UNSUPPORTED_FEATURE) << name;
}

// ---- Removal and return, as the device monitor sees them through the core library's list ----

Bytes cacheFileWhen(Card& card, const std::function<bool(const Bytes&)>& done) {
  // Polls cardcf every 25 ms, up to 200 times (about 5 s), until the 6-byte file satisfies done.
  // It returns the last read even when done never held, so the caller's checks show what the file
  // last said. Byte 0 is the cache version, byte 1 the PIN freshness, and byte 2 the low byte of
  // the container freshness.
  Bytes cache;
  for (int i = 0; i < 200; ++i) {  // the monitor polls once a second
    cache = card.readFile("cardcf");
    if (cache.size() == 6 && done(cache)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cache;
}

// The device monitor's thread lists tokens through the core library, so the test changes tokens
// only under the script's mutex. Removal sets the PIN freshness to 1, sets the container byte to
// 0, drops the cached PIN and makes new acquisitions fail. On return, the container byte is 1, the
// PIN freshness is 2, and the cache version differs from what the first sight left.
TEST_F(FakeCoreModule, ARemovedTokenLosesItsStateAndIsBumpedWhenItReturns) {
  auto card = acquired();
  ASSERT_EQ(card->authenticate("1234"), SCARD_S_SUCCESS);
  // Acquiring counted the key pairs (containers 1); the monitor's first sight bumps again (2).
  Bytes seen = cacheFileWhen(*card, [](const Bytes& cache) { return cache[2] == 2; });
  ASSERT_EQ(seen[2], 2) << "the monitor never saw the token";

  {
    std::lock_guard<std::recursive_mutex> hold(script_->mutex);
    script_->tokens.clear();
  }
  Bytes gone = cacheFileWhen(*card, [](const Bytes& cache) { return cache[1] == 1 && cache[2] == 0; });
  EXPECT_EQ(gone[1], 1);
  EXPECT_EQ(gone[2], 0) << "the token's state was erased";
  EXPECT_EQ(card->authenticate("", nullptr, CARD_PIN_SILENT_CONTEXT), SCARD_W_CARD_NOT_AUTHENTICATED)
      << "the cached PIN went with the token";
  Card later(*module_, 0);
  EXPECT_EQ(later.acquire(), SCARD_E_NO_SMARTCARD);

  {
    std::lock_guard<std::recursive_mutex> hold(script_->mutex);
    script_->tokens = {serial_};
  }
  Bytes back = cacheFileWhen(*card, [](const Bytes& cache) { return cache[2] == 1; });
  EXPECT_EQ(back[1], 2) << "PIN freshness of the returned token";
  EXPECT_EQ(back[2], 1);
  EXPECT_NE(back[0], seen[0]) << "the cache version steps when the token shows up again";
  card->sign(0, Bytes(32, 4));
  EXPECT_EQ(script_->lastPassword, "") << "no PIN until one is accepted again";
}

// Deleting clears pvVendorSpecific, and a second delete on the cleared record still answers
// success.
TEST_F(FakeCoreModule, DeletingAContextTwiceOrWithoutOneIsHarmless) {
  auto card = acquired();
  EXPECT_EQ((*card)->pfnCardDeleteContext(card->data()), SCARD_S_SUCCESS);
  EXPECT_EQ((*card)->pvVendorSpecific, nullptr);
  EXPECT_EQ((*card)->pfnCardDeleteContext(card->data()), SCARD_S_SUCCESS);
  card->forget();
}

}  // namespace
