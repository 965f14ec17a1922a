// The host's USB device interface against the token emulator in process (loopback transport):
// the main road and the rest of the command set on three profiles that differ where the protocol
// does (claim place, byte order, signed requests, the certificate object limit, the own family).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <memory>

#include "common/Utils.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "tests/usb_interface_e2e/UsbJourney.h"

namespace usb_journey {
namespace {

namespace emu = velqor::emulator;

// One emulator profile: the product number, firmware version text and byte order flag passed to
// makeProfile.
struct Profile {
  uint32_t product;
  const char* firmware;
  uint8_t byteOrder;
};

// Names each parameterised instance after the emulator's own label for its profile.
std::string profileLabel(const ::testing::TestParamInfo<Profile>& info) {
  return emu::profileLabel(emu::makeProfile(info.param.product, info.param.firmware, info.param.byteOrder));
}

// The components the handler hands over for an import, from an OpenSSL key; a private exponent as
// long as the modulus, because the own family takes the field's first modulus-length bytes.
ImportKeyComponents componentsOf(const tests::KeyPair& key) {
  ImportKeyComponents parts{};
  // Each component is written big-endian into its field by BN_bn2bin, and its length is recorded.
  // The field must be large enough, because BN_bn2bin does not check. Leading zero bytes are
  // dropped, so a private exponent can come out shorter than the 256-byte modulus.
  auto put = [&key](const char* name, uint8_t* field, uint32_t* length) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key.pkey(), name, &value);
    *length = static_cast<uint32_t>(BN_bn2bin(value, field));
    BN_free(value);
  };
  put(OSSL_PKEY_PARAM_RSA_N, parts.modulus, &parts.modulusLength);
  put(OSSL_PKEY_PARAM_RSA_D, parts.privateExponent, &parts.privateExponentLength);
  put(OSSL_PKEY_PARAM_RSA_E, parts.publicExponent, &parts.publicExponentLength);
  put(OSSL_PKEY_PARAM_RSA_FACTOR1, parts.prime1, &parts.prime1Length);
  put(OSSL_PKEY_PARAM_RSA_FACTOR2, parts.prime2, &parts.prime2Length);
  return parts;
}

// Generates RSA-2048 keys until the private exponent encodes to a full 256 bytes, because a d
// whose top byte is zero encodes shorter; the loop has no limit on attempts.
tests::KeyPair rsaKeyWithFullLengthExponent() {
  for (;;) {
    tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa2048);
    if (componentsOf(key).privateExponentLength == 256) return key;
  }
}

class UsbInterfaceOnEmulator : public ::testing::TestWithParam<Profile> {
 protected:
  // Each test gets a new emulator, transport, interface and Journey, so every test starts on a
  // fresh token. The environment registers its identities on the emulator before the transport is
  // attached.
  void SetUp() override {
    const Profile& p = GetParam();
    emu::TokenProfile profile = emu::makeProfile(p.product, p.firmware, p.byteOrder);
    if (p.product < 49) profile.model = "VK-2000";  // a model whose fifth character is '0'
    token_ = std::make_unique<emu::TokenEmulator>(profile);
    const auto& environment = protocol_test::ProtocolEnvironment::instance();
    environment.registerAll(*token_);
    // Tokens on the legacy challenge get a device certificate before they are attached to the
    // transport and before the interface is created.
    if (emu::usesLegacyChallenge(token_->profile())) token_->generateDeviceCertificate();
    protocol_test::attach(transport_, *token_);
    const ClientIdentity& id = environment.library().identity;
    device_ = std::make_unique<PKSC11USBDeviceInterface>(id.issuer, id.keyData, id.password, transport_);
    device_->initDevices(2);
    Road road;
    road.device = device_.get();
    road.serial = token_->profile().serial;
    // Linking applies only to product 49 at firmware 1.4.7 or older; of the three instantiated
    // profiles, only {49, "1.4.7"} sets it.
    road.linkedCertificates = p.product >= 49 && emu::compareFirmware(p.firmware, "1.4.7") <= 0;
    journey_ = std::make_unique<Journey>(road);
  }

  const char* id() const { return token_->profile().serial.c_str(); }
  Journey& journey() { return *journey_; }
  PKSC11USBDeviceInterface& device() { return *device_; }

  // Members are destroyed in reverse order, so the Journey and the interface, which point at the
  // device and the transport, go before what they point to.
  std::unique_ptr<emu::TokenEmulator> token_;
  LoopbackTransport transport_;
  std::unique_ptr<PKSC11USBDeviceInterface> device_;
  std::unique_ptr<Journey> journey_;
};

// Each device information field must match the emulator's profile. The identity key id is the hex
// of the first 16 bytes of SHA-256 over tokenPublicKeyXY's bytes, and a fresh token reports 10
// retries for false and 0 for true.
TEST_P(UsbInterfaceOnEmulator, DeviceInformationComesFromTheToken) {
  DeviceInfo* info = device().getDeviceInfo(id());
  ASSERT_NE(info, nullptr);
  const emu::TokenProfile& profile = token_->profile();
  EXPECT_EQ(info->projectId, profile.projectId);
  EXPECT_EQ(info->tokenName, profile.name);
  EXPECT_EQ(info->model, profile.model);
  // The flag is 1 only for the model SetUp substitutes for products below 49.
  EXPECT_EQ(info->modelFlag, profile.model == "VK-2000" ? 1u : 0u) << profile.model;
  EXPECT_EQ(info->manufacturer, profile.manufacturer);
  EXPECT_EQ(info->firmwareVersion, profile.firmware);
  Bytes xy = token_->tokenPublicKeyXY();
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(xy.data(), xy.size(), digest.data());
  EXPECT_EQ(info->identityKeyId, Utils().bytesToHex(digest.data(), 16));
  EXPECT_EQ(info->userPasswordRetries, 10u);
  EXPECT_EQ(info->singleSignOn, 0u);
  EXPECT_EQ(info->fingerprintCapacity, 10u);
  EXPECT_EQ(info->fingerprintSlotsFree, 10u);
  EXPECT_EQ(device().getDevicePasswordFailureCount(id(), false), 10);
  EXPECT_EQ(device().getDevicePasswordFailureCount(id(), true), 0);
}

TEST_P(UsbInterfaceOnEmulator, MainRoad) {
  tests::KeyPair certificateKey = tests::makeKey(tests::KeyKind::Rsa2048);
  journey().mainRoad(certificateKey);
  // After the road, the emulator itself is checked directly: it has the default name, no key pairs
  // and no certificates.
  EXPECT_EQ(token_->tokenName(), "VelqorKey");
  EXPECT_TRUE(token_->credentialIds(false).empty());
  EXPECT_TRUE(token_->certificateIds().empty());
}

TEST_P(UsbInterfaceOnEmulator, SingleSignOnIsStoredAndReported) {
  // The value must reach the emulator and be echoed through device information, for both 1 and 0.
  ASSERT_EQ(withResend([&] { return device().setSingleSignOn(id(), 1); }), 0);
  EXPECT_EQ(token_->singleSignOnValue(), 1u);
  ASSERT_NE(device().getDeviceInfo(id()), nullptr);
  EXPECT_EQ(device().getDeviceInfo(id())->singleSignOn, 1u);
  ASSERT_EQ(withResend([&] { return device().setSingleSignOn(id(), 0); }), 0);
  EXPECT_EQ(device().getDeviceInfo(id())->singleSignOn, 0u);
}

TEST_P(UsbInterfaceOnEmulator, AesKeysAreMadeListedAndDeletedInTheDataBlock) {
  VelqorSymmetricKey made;
  made.keyLength = 32;
  std::strcpy(made.alias, "journey aes");
  // The created key is expected to get id 1, and the imported key id 2.
  ASSERT_EQ(withResend([&] { return device().createAesKey(id(), &made, "12345678"); }), 0);
  EXPECT_EQ(made.tag & 0xFF, 167u);
  EXPECT_EQ(made.keyId, 1u);

  VelqorSymmetricKey imported;
  imported.keyLength = 16;
  for (int i = 0; i < 16; ++i) imported.key[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(withResend([&] { return device().setAesKeyDataBlock(id(), &imported, "12345678"); }), 0);
  EXPECT_EQ(imported.keyId, 2u);

  std::vector<VelqorSymmetricKey> keys = device().getAesKeys(id());
  ASSERT_EQ(keys.size(), 2u);
  // The stored records must equal byte for byte what the interface wrote back into made and
  // imported, including the generated key bytes.
  EXPECT_EQ(0, std::memcmp(&keys[0], &made, sizeof made)) << "the stored record is the record made";
  EXPECT_EQ(0, std::memcmp(&keys[1], &imported, sizeof imported));
  EXPECT_STREQ(keys[0].alias, "journey aes");
  EXPECT_NE(Bytes(made.key, made.key + 32), Bytes(32, 0)) << "the token gave no key bytes";

  VelqorSymmetricKey third;
  third.keyLength = 16;
  EXPECT_EQ(withResend([&] { return device().createAesKey(id(), &third, "12345678"); }), 40) << "two slots in 1024";

  // Deleting the first key leaves only id 2, and the data block keeps its 1024 bytes.
  ASSERT_EQ(withResend([&] { return device().deleteAesKeyFromDevice(id(), made.credentialId, 16, "12345678"); }), 0);
  keys = device().getAesKeys(id());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keyId, 2u);
  EXPECT_EQ(token_->dataBlock().size(), 1024u);
}

TEST_P(UsbInterfaceOnEmulator, RandomNumbersFillTheBuffer) {
  // Two 64-byte draws must be nonzero and must differ from each other.
  Bytes first(64, 0), second(64, 0);
  ASSERT_EQ(withResend([&] { return device().generateRamdomNumber(id(), 64, first.data()); }), 0);
  ASSERT_EQ(withResend([&] { return device().generateRamdomNumber(id(), 64, second.data()); }), 0);
  EXPECT_NE(first, Bytes(64, 0));
  EXPECT_NE(first, second);
}

TEST_P(UsbInterfaceOnEmulator, ZeroizeRemovesCertificatesAndKeyPairsButKeepsTheRest) {
  Bytes key = journey().generate("RS256", "zeroize", {});
  Bytes der = certificateOfSize(1200, tests::makeKey(tests::KeyKind::Rsa2048)), certificateId;
  ASSERT_EQ(journey().writeCertificate(der, "zeroize", {}, certificateId), 0);
  // A wrong SO password must leave the certificate in place. The right one then removes key pairs
  // and certificates, but the user password still passes.
  EXPECT_NE(withResend([&] { return device().zeroizeKey(id(), "wrong SO password"); }), 0);
  EXPECT_EQ(journey().certificates().size(), 1u);
  ASSERT_EQ(withResend([&] { return device().zeroizeKey(id(), "87654321"); }), 0);
  EXPECT_TRUE(journey().keyPairs().empty());
  EXPECT_TRUE(journey().certificates().empty());
  EXPECT_EQ(journey().checkPassword("12345678"), 0) << "zeroize keeps the user password";
}

TEST_P(UsbInterfaceOnEmulator, SoPasswordIsCheckedAndChanged) {
  EXPECT_EQ(withResend([&] { return device().validateSOPassword(id(), "87654321"); }), 0);
  EXPECT_NE(withResend([&] { return device().validateSOPassword(id(), "00000000"); }), 0);
  ASSERT_EQ(withResend([&] { return device().changeSOPassword(id(), "87654321", "so-changed"); }), 0);
  EXPECT_EQ(withResend([&] { return device().validateSOPassword(id(), "so-changed"); }), 0);
  // Once the SO password has changed, initializeToken must also refuse the old one.
  EXPECT_NE(withResend([&] { return device().initializeToken(id(), "87654321"); }), 0);
}

TEST_P(UsbInterfaceOnEmulator, FingerprintEnrolmentFollowsTheScriptedSamples) {
  // One scripted sensor result per sample. The 17 on the third sample makes that continue return 8
  // without counting, so remaining goes 3, 2, error, 1, 0.
  token_->scriptFingerSamples({0, 0, 17, 0, 0});
  unsigned char* fingerId = nullptr;
  int fingerIdLength = 0, remaining = -1;
  ASSERT_EQ(withResend([&] {
              return device().beginEnroll(id(), "12345678", "left thumb", &fingerId, &fingerIdLength, &remaining);
            }),
            0);
  Bytes finger = take(fingerId, fingerIdLength);
  ASSERT_EQ(finger.size(), 16u);
  EXPECT_EQ(remaining, 3);
  ASSERT_EQ(withResend([&] { return device().continueEnroll(id(), &remaining); }), 0);
  EXPECT_EQ(remaining, 2);
  EXPECT_EQ(withResend([&] { return device().continueEnroll(id(), &remaining); }), 8) << "sensor error 17";
  ASSERT_EQ(withResend([&] { return device().continueEnroll(id(), &remaining); }), 0);
  EXPECT_EQ(remaining, 1);
  ASSERT_EQ(withResend([&] { return device().continueEnroll(id(), &remaining); }), 0);
  EXPECT_EQ(remaining, 0);

  unsigned char* list = nullptr;
  int count = 0;
  ASSERT_EQ(withResend([&] { return device().getFingerList(id(), &list, &count); }), 0);
  EXPECT_EQ(count, 1);
  // The list holds exactly one 16-byte id, the one that beginEnroll returned.
  EXPECT_EQ(take(list, count * 16), finger);

  char* name = nullptr;
  ASSERT_EQ(withResend([&] { return device().getFingerInfo(id(), finger.data(), 16, &name); }), 0);
  EXPECT_STREQ(name, "left thumb");
  // Names come back as new[] buffers, which the caller deletes.
  delete[] name;
  ASSERT_EQ(withResend([&] { return device().setFingerInfo(id(), finger.data(), 16, "right thumb"); }), 0);
  name = nullptr;
  ASSERT_EQ(withResend([&] { return device().getFingerInfo(id(), finger.data(), 16, &name); }), 0);
  EXPECT_STREQ(name, "right thumb");
  delete[] name;
  // One of the ten slots is now taken, so nine remain free.
  EXPECT_EQ(device().getDeviceInfo(id())->fingerprintSlotsFree, 9u);

  ASSERT_EQ(withResend([&] { return device().deleteFinger(id(), "12345678", finger.data(), 16); }), 0);
  EXPECT_TRUE(token_->fingerIds().empty());
}

TEST_P(UsbInterfaceOnEmulator, ATokenThatIsNotConnectedGivesTheContractCodes) {
  unsigned char* ids = nullptr;
  int count = 0;
  // An unknown serial gives each call's own failure code and leaves the ids pointer null.
  EXPECT_EQ(device().getCredentialList("NOT-THERE", &ids, &count), -1);
  EXPECT_EQ(device().getDeviceInfo("NOT-THERE"), nullptr);
  EXPECT_EQ(device().getDevicePasswordFailureCount("NOT-THERE", false), -701);
  VelqorSymmetricKey key;
  key.keyLength = 16;
  EXPECT_EQ(device().createAesKey("NOT-THERE", &key, ""), -106);
  EXPECT_EQ(ids, nullptr);
}

TEST_P(UsbInterfaceOnEmulator, ImportedKeyPairSignsAndDecryptsAndTakesANewLabel) {
  tests::KeyPair key = rsaKeyWithFullLengthExponent();
  ImportKeyComponents parts = componentsOf(key);
  unsigned char* out = nullptr;
  int length = 0;
  bool own = false;  // set only by a fallback, as the handler starts it
  const Bytes objectId(8, 0x17);
  // The standard import must succeed without setting the own flag. The key then signs, decrypts
  // host ciphertext, has the token encrypt for it, takes a new label and object id, and is
  // deleted.
  ASSERT_EQ(withResend([&] {
              return device().importExternalKey(id(), &parts, "imported", 3, "RS256", "12345678", objectId.data(), 8,
                                                &out, &length, &own);
            }),
            0);
  Bytes credential = take(out, length);
  EXPECT_FALSE(own);
  ASSERT_EQ(credential.size(), 16u);
  Bytes hash = sha256("imported"), signature;
  ASSERT_EQ(journey().sign(credential, hash, signature, "12345678"), 0);
  EXPECT_TRUE(verifiesHash(key.publicKeyDer(), hash, signature));
  Bytes plain;
  ASSERT_EQ(journey().decrypt(credential, rsaEncrypt(key.publicKeyDer(), {1, 2, 3}), plain), 0);
  EXPECT_EQ(plain, (Bytes{1, 2, 3}));

  // Host-side encryption with the token's public key, undone by the token.
  unsigned char* cipher = nullptr;
  int cipherLength = 0;
  ASSERT_EQ(withResend([&] {
              // Encrypts the 32-byte hash through the interface; the token must decrypt it back to
              // the same bytes.
              return device().encrypt(id(), credential.data(), 16, "", "12345678", hash.data(), 32, &cipher,
                                      &cipherLength);
            }),
            0);
  ASSERT_EQ(journey().decrypt(credential, take(cipher, cipherLength), plain), 0);
  EXPECT_EQ(plain, hash);

  const Bytes newObjectId(10, 0x42);
  ASSERT_EQ(withResend([&] {
              return device().setCredentialInfo(id(), credential.data(), 16, "renamed", "12345678",
                                                newObjectId.data(), 10);
            }),
            0);
  EXPECT_EQ(token_->credentialLabel(credential), "renamed");
  EXPECT_EQ(token_->credentialObjectId(credential), newObjectId);

  ASSERT_EQ(withResend([&] { return device().deleteCredential(id(), credential.data(), 16, "12345678"); }), 0);
  EXPECT_TRUE(journey().keyPairs().empty());
}

TEST_P(UsbInterfaceOnEmulator, RefusedImportFallsBackToTheOwnFamilyWhereTokensHaveIt) {
  emu::EmulatorOptions options = token_->options();
  // The emulator now refuses the standard import. Profiles of product 49 that do not require
  // signed requests still import normally, and every other profile must fall back and set own.
  options.refuseStandardImport = true;
  token_->setOptions(options);
  tests::KeyPair key = rsaKeyWithFullLengthExponent();
  ImportKeyComponents parts = componentsOf(key);
  unsigned char* out = nullptr;
  int length = 0;
  bool own = false;
  int result = withResend([&] {
    return device().importExternalKey(id(), &parts, "own", 3, "RS256", "12345678", nullptr, 0, &out, &length, &own);
  });
  // A failed import gives an empty credential while any buffer is still freed.
  Bytes credential = take(out, result == 0 ? length : 0);
  if (!emu::requiresSignedRequests(token_->profile()) && GetParam().product >= 49) {
    // No own family: the token imports normally.
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(own);
    return;
  }
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(own);
  unsigned char* ids = nullptr;
  int count = 0;
  ASSERT_EQ(withResend([&] { return device().getCredentialListVelqor(id(), &ids, &count); }), 0);
  // The own-family list must hold exactly this one credential.
  EXPECT_EQ(take(ids, count * 16), credential);
  VelqorKeyPair pair;
  ASSERT_EQ(withResend([&] { return device().getCredentialDataVelqor(id(), credential.data(), &pair); }), 0);
  EXPECT_EQ(pair.algorithm, 2u);
  EXPECT_STREQ(pair.label, "own");
  // The modulus read back, rebuilt with e = 65537, must equal the imported public key.
  EXPECT_EQ(publicKeyDer(pair), key.publicKeyDer());

  Bytes cipher = rsaEncrypt(key.publicKeyDer(), {7, 7, 7});
  unsigned char* plain = nullptr;
  int plainLength = 0;
  ASSERT_EQ(withResend([&] {
              return device().decryptVelqor(id(), credential.data(), 16, "12345678", cipher.data(),
                                            static_cast<int>(cipher.size()), &plain, &plainLength);
            }),
            0);
  EXPECT_EQ(take(plain, plainLength), (Bytes{7, 7, 7}));
  ASSERT_EQ(withResend([&] { return device().deleteCredentialVelqor(id(), credential.data(), 16, ""); }), 0);
  EXPECT_TRUE(token_->credentialIds(true).empty());
}

TEST_P(UsbInterfaceOnEmulator, ACertificateIsDeletedWithItsId) {
  // At 900 bytes the certificate fits in one object on every profile, so it reads back whole and
  // one delete empties the list.
  Bytes der = certificateOfSize(900, tests::makeKey(tests::KeyKind::Rsa2048)), certificateId, back;
  ASSERT_EQ(journey().writeCertificate(der, "short", {}, certificateId), 0);
  ASSERT_EQ(journey().readCertificate(certificateId, back), 0);
  EXPECT_EQ(back, der);
  ASSERT_EQ(withResend([&] { return device().deleteCertificate(id(), certificateId.data(), 16, "12345678"); }), 0);
  EXPECT_TRUE(journey().certificates().empty());
}

// The read size is the token's choice: chunks of 700 bytes still give the certificate back whole.
TEST_P(UsbInterfaceOnEmulator, CertificatesReadInTheTokensOwnChunkSize) {
  emu::EmulatorOptions options = token_->options();
  // Only the read's getCertificate exchanges are counted, because the exchange log is cleared
  // after the write.
  options.certificateReadChunk = 700;
  token_->setOptions(options);
  Bytes der = certificateOfSize(2000, tests::makeKey(tests::KeyKind::Rsa2048)), certificateId, back;
  ASSERT_EQ(der.size(), 2000u);
  ASSERT_EQ(journey().writeCertificate(der, "chunks", {}, certificateId), 0);
  VelqorCertificate record;
  token_->clearExchanges();
  ASSERT_EQ(journey().readCertificate(certificateId, back, &record), 0);
  size_t reads = 0;
  for (const emu::ExchangeRecord& exchange : token_->exchanges()) reads += exchange.commandName == "getCertificate";
  EXPECT_EQ(reads, 3u) << "700 + 700 + 600 bytes";
  EXPECT_EQ(back, der);
  EXPECT_EQ(0, std::memcmp(record.certificateId, certificateId.data(), 16));
}

// Product 33 with byte order 0, and product 49 with byte order 1 at firmware 1.4.7 (linked
// certificates) and at 1.5.0.
INSTANTIATE_TEST_SUITE_P(Profiles, UsbInterfaceOnEmulator,
                         ::testing::Values(Profile{33, "1.4.6", 0}, Profile{49, "1.4.7", 1}, Profile{49, "1.5.0", 1}),
                         profileLabel);

}  // namespace
}  // namespace usb_journey
