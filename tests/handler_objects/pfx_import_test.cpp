// PFX import onto emulated tokens: keys of every RSA size made by the fixture factory, read back
// through the caches and proved by a token signature; the own-credential family with a private
// exponent shorter than the modulus; roll-backs that leave no key behind; refusals that write
// nothing.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>

#include "common/Utils.h"
#include "tests/emulator/FaultPlan.h"
#include "tests/handler_objects/ObjectsBed.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace handler_objects {
namespace {

// Writes and reads every PFX made in this file, so the handler's parser and the factory agree on
// it.
const char* const kPfxPassword = "pfx secret";

// The handler's parser returns RSA components as hex strings; this turns them into the byte
// vectors that ImportPFXDetails holds.
Bytes hexBytes(std::string hex) { return Utils().hexToBytes(hex); }

// The handler's own reading of a PFX file made by the factory, as importPfx takes it.
ImportPFXDetails detailsFromPfx(PKSC11Handler& handler, const tests::Certificate& certificate) {
  // The PFX goes into a temporary folder's file because parsePfxFile reads from a path.
  tests::TempFolder folder;
  tests::PfxOptions options;
  options.password = tests::PfxPassword::given(kPfxPassword);
  tests::Bytes pfx = tests::makePfx(certificate, {}, options);
  std::string path = folder.path() + "/key.pfx";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pfx.data()), pfx.size());
  KeyDetails parsed = handler.parsePfxFile(path, kPfxPassword);
  ImportPFXDetails details;
  details.modulus = hexBytes(parsed.rsa.modulus);
  details.publicExponent = hexBytes(parsed.rsa.publicExponent);
  details.privateExponent = hexBytes(parsed.rsa.privateExponent);
  details.prime1 = hexBytes(parsed.rsa.prime1);
  details.prime2 = hexBytes(parsed.rsa.prime2);
  // Key usage 3 and the label go to both the key pair and the certificate; the caching test later
  // expects this label on the stored certificate.
  details.keyUsage = 3;
  details.label = "imported key";
  details.certificate = parsed.certificate;
  return details;
}

// BN_num_bytes gives the big-endian length without leading zero bytes, so a value smaller than its
// nominal size comes back shorter; the key and name must yield a BIGNUM.
Bytes bignumBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  Bytes out(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  BN_clear_free(value);
  return out;
}

// An RSA-1024 key whose private exponent has fewer bytes than its modulus (about one key in a
// hundred), so that an exponent copied to the wrong end of its field would be a different number.
const tests::KeyPair& keyWithShortPrivateExponent() {
  // The search runs once per process and both short-exponent tests share its key; after 5000
  // failed attempts it returns an empty KeyPair, which those tests check for.
  static const tests::KeyPair key = [] {
    for (int attempt = 0; attempt < 5000; ++attempt) {
      tests::KeyPair candidate = tests::makeRsaKey(1024);
      // A 1024-bit modulus is 128 bytes; a private exponent below 2 to the power 1016 has at most
      // 127 bytes and is kept.
      if (bignumBytes(candidate.pkey(), OSSL_PKEY_PARAM_RSA_D).size() < 128) return candidate;
    }
    return tests::KeyPair();
  }();
  return key;
}

// Only the modulus, the private exponent and the first prime are filled, with no certificate and
// no public exponent, as the short-exponent tests need.
ImportPFXDetails detailsFromKey(const tests::KeyPair& key) {
  ImportPFXDetails details;
  details.modulus = bignumBytes(key.pkey(), OSSL_PKEY_PARAM_RSA_N);
  details.privateExponent = bignumBytes(key.pkey(), OSSL_PKEY_PARAM_RSA_D);
  details.prime1 = bignumBytes(key.pkey(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  details.keyUsage = 3;
  details.label = "own family";
  return details;
}

// Signs a SHA-256 digest on the token with the given credential and verifies it with the supplied
// public key; the last flag chooses the own-credential family for signHash.
bool tokenSignatureVerifies(EmulatedHandler& bed, const Bytes& credentialId, const Bytes& publicKeyDer,
                            bool ownFamily) {
  Bytes hash = handler_e2e::digest(EVP_sha256(), "proof of the imported key");
  unsigned char signature[PKSC11Handler::kMaxSignatureLength];
  int length = 0;
  int code = bed.handler().signHash(bed.serial(), credentialId.data(), kUserPassword, hash.data(),
                                    static_cast<int>(hash.size()), signature, &length, ownFamily);
  return code == 0 && handler_e2e::verifies(publicKeyDer, hash, Bytes(signature, signature + length), EVP_sha256());
}

class ImportsEachRsaSize : public ::testing::TestWithParam<tests::KeyKind> {};

// Each RSA size travels from a factory PFX through the handler's parser into importPfx, and then
// to the token, both caches and a token signature.
TEST_P(ImportsEachRsaSize, KeyAndCertificateReachTokenAndCachesAndSign) {
  EmulatedHandler bed({handler_e2e::newerToken()});
  PKSC11Handler& handler = bed.handler();
  ASSERT_EQ(handler.init(0, nullptr, 2), 0);
  ASSERT_EQ(handler.initDevice(bed.serial(), true), 0);
  tests::Certificate certificate = tests::makeCertificate(GetParam(), "Imported");
  ImportPFXDetails details = detailsFromPfx(handler, certificate);
  ASSERT_FALSE(details.modulus.empty());

  ASSERT_EQ(handler.importPfx(bed.serial(), kUserPassword, &details), 0);
  ASSERT_TRUE(startsWithOwnPrefix(details.objectId.data(), static_cast<uint32_t>(details.objectId.size())));
  // The handler returns a 16-byte credential id, which must be the token's only credential and
  // hold the handler-prefixed object id.
  ASSERT_EQ(details.credentialId.size(), 16u);
  EXPECT_EQ(bed.token().credentialIds(), std::vector<Bytes>{details.credentialId});
  EXPECT_EQ(bed.token().credentialObjectId(details.credentialId), details.objectId);

  const VelqorKeyPair* keyPair = findKeyPair(handler.getKeyPairList(bed.serial()), details.credentialId);
  ASSERT_NE(keyPair, nullptr);
  // The cached public key must be the modulus bytes that were imported.
  EXPECT_EQ(Bytes(keyPair->publicKey, keyPair->publicKey + keyPair->publicKeyLength), details.modulus);
  std::vector<VelqorCertificate> certificates = handler.getCertificateList(bed.serial());
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(Bytes(certificates[0].certificate, certificates[0].certificate + certificates[0].certificateLength),
            certificate.der());
  EXPECT_EQ(Bytes(certificates[0].objectId, certificates[0].objectId + certificates[0].objectIdLength),
            details.objectId);
  EXPECT_STREQ(certificates[0].label, "imported key");
  EXPECT_TRUE(tokenSignatureVerifies(bed, details.credentialId, certificate.key().publicKeyDer(), false));

  // Read back from the token: the same single key pair and certificate.
  ASSERT_EQ(handler.initDevice(bed.serial(), true), 0);
  EXPECT_EQ(handler.getKeyPairList(bed.serial()).size(), 1u);
  ASSERT_EQ(handler.getCertificateList(bed.serial()).size(), 1u);
  EXPECT_EQ(Bytes(handler.getCertificateList(bed.serial())[0].certificateId,
                  handler.getCertificateList(bed.serial())[0].certificateId + 16),
            Bytes(certificates[0].certificateId, certificates[0].certificateId + 16));
}

INSTANTIATE_TEST_SUITE_P(Rsa, ImportsEachRsaSize,
                         ::testing::Values(tests::KeyKind::Rsa1024, tests::KeyKind::Rsa2048, tests::KeyKind::Rsa3072,
                                           tests::KeyKind::Rsa4096));

// No initDevice here: importPfx must work on the older token from init alone, and the signature
// proves the imported key is the right one.
TEST(PfxImport, OlderTokenTakesTheKeyThroughItsFirstPrime) {
  EmulatedHandler bed({handler_e2e::olderToken()});
  ASSERT_EQ(bed.handler().init(0, nullptr, 2), 0);
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Older");
  ImportPFXDetails details = detailsFromPfx(bed.handler(), certificate);
  ASSERT_EQ(bed.handler().importPfx(bed.serial(), kUserPassword, &details), 0);
  EXPECT_TRUE(tokenSignatureVerifies(bed, details.credentialId, certificate.key().publicKeyDer(), false));
}

// Refusing the standard import sends the key down the own-credential family; the signature is a
// different number unless the short private exponent was aligned to the right end of its field.
TEST(PfxImport, OwnFamilyTakesAShortPrivateExponentRightAligned) {
  EmulatedHandler bed({handler_e2e::olderToken()});
  emu::EmulatorOptions options = bed.token().options();
  options.refuseStandardImport = true;
  bed.token().setOptions(options);
  ASSERT_EQ(bed.handler().init(0, nullptr, 2), 0);
  const tests::KeyPair& key = keyWithShortPrivateExponent();
  ASSERT_NE(key.pkey(), nullptr);
  ImportPFXDetails details = detailsFromKey(key);
  ASSERT_LT(details.privateExponent.size(), details.modulus.size());

  ASSERT_EQ(bed.handler().importPfx(bed.serial(), kUserPassword, &details), 0);
  EXPECT_EQ(bed.token().credentialIds(true), std::vector<Bytes>{details.credentialId});
  const VelqorKeyPair* keyPair = findKeyPair(bed.handler().getKeyPairList(bed.serial()), details.credentialId);
  ASSERT_NE(keyPair, nullptr);
  EXPECT_TRUE(keyPair->ownCredential);
  EXPECT_TRUE(tokenSignatureVerifies(bed, details.credentialId, key.publicKeyDer(), true));

  // The own-credential family is also deleted with the family flag set, leaving both token and
  // cache empty.
  ASSERT_EQ(bed.handler().deleteKeyPair(bed.serial(), details.credentialId.data(), kUserPassword, true), 0);
  EXPECT_TRUE(bed.token().credentialIds(true).empty());
  EXPECT_TRUE(bed.handler().getKeyPairList(bed.serial()).empty());
}

// The newer token takes the key through the standard family, so the short private exponent must be
// aligned correctly there too.
TEST(PfxImport, StandardFamilyTakesAShortPrivateExponentRightAligned) {
  EmulatedHandler bed({handler_e2e::newerToken()});  // takes modulus and private exponent
  ASSERT_EQ(bed.handler().init(0, nullptr, 2), 0);
  const tests::KeyPair& key = keyWithShortPrivateExponent();
  ASSERT_NE(key.pkey(), nullptr);
  ImportPFXDetails details = detailsFromKey(key);
  ASSERT_EQ(bed.handler().importPfx(bed.serial(), kUserPassword, &details), 0);
  EXPECT_EQ(bed.token().credentialIds(), std::vector<Bytes>{details.credentialId});
  EXPECT_TRUE(tokenSignatureVerifies(bed, details.credentialId, key.publicKeyDer(), false));
}

struct RollBackCase {
  const char* name;
  bool ownFamily;
  int32_t failingCommandId;  // the token refuses this command once
};

class RollsBack : public ::testing::TestWithParam<RollBackCase> {};

// With each command refused once, importPfx must fail and remove anything already written: no
// credential in either family, no certificate, no cached records.
TEST_P(RollsBack, LeavesNoKeyOnTokenOrInCache) {
  EmulatedHandler bed({handler_e2e::olderToken()});
  if (GetParam().ownFamily) {
    emu::EmulatorOptions options = bed.token().options();
    options.refuseStandardImport = true;
    bed.token().setOptions(options);
  }
  ASSERT_EQ(bed.handler().init(0, nullptr, 2), 0);
  ASSERT_EQ(bed.handler().initDevice(bed.serial(), true), 0);
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa1024, "Rolled back");
  ImportPFXDetails details = detailsFromPfx(bed.handler(), certificate);
  // The fault uses the case's failing command id; the other argument is the same 3 used by every
  // fault in these tests.
  bed.token().faults().add(emu::Fault::responseCode(3, GetParam().failingCommandId));

  EXPECT_NE(bed.handler().importPfx(bed.serial(), kUserPassword, &details), 0);
  EXPECT_TRUE(bed.token().credentialIds(false).empty());
  EXPECT_TRUE(bed.token().credentialIds(true).empty());
  EXPECT_TRUE(bed.token().certificateIds().empty());
  EXPECT_TRUE(bed.handler().getKeyPairList(bed.serial()).empty());
  EXPECT_TRUE(bed.handler().getCertificateList(bed.serial()).empty());
}

// The case names tie each command id to the step it stops, in the ordinary family or in the own
// family.
INSTANTIATE_TEST_SUITE_P(PfxImport, RollsBack,
                         ::testing::Values(RollBackCase{"ReadBackOrdinary", false, 81},
                                           RollBackCase{"CertificateOrdinary", false, 83},
                                           RollBackCase{"ReadBackOwnFamily", true, 17},
                                           RollBackCase{"CertificateOwnFamily", true, 83}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  void (*spoil)(ImportPFXDetails&);
};

class RefusesBeforeWriting : public ::testing::TestWithParam<RefusalCase> {};

// Each spoiled field must be refused with -1 before any exchange, with no credential on the token
// and no credential id given back.
TEST_P(RefusesBeforeWriting, AnswersMinusOneAndTouchesNoToken) {
  EmulatedHandler bed({handler_e2e::newerToken()});
  ASSERT_EQ(bed.handler().init(0, nullptr, 2), 0);
  ASSERT_EQ(bed.handler().initDevice(bed.serial(), true), 0);
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa1024, "Refused");
  ImportPFXDetails details = detailsFromPfx(bed.handler(), certificate);
  GetParam().spoil(details);
  size_t before = exchangeCount(bed.token());

  EXPECT_EQ(bed.handler().importPfx(bed.serial(), kUserPassword, &details), -1);
  EXPECT_EQ(exchangeCount(bed.token()), before);
  EXPECT_TRUE(bed.token().credentialIds().empty());
  EXPECT_TRUE(details.credentialId.empty());
}

// The keys here are RSA-1024, so their modulus is 128 bytes: padding it to 300 bytes, or giving a
// 129-byte private exponent, goes over the checked limits, as do a 129-byte object id, a 3073-byte
// certificate and a 257-byte first prime.
INSTANTIATE_TEST_SUITE_P(
    PfxImport, RefusesBeforeWriting,
    ::testing::Values(
        RefusalCase{"ModulusOf300Bytes", [](ImportPFXDetails& d) { d.modulus.resize(300, 0x55); }},
        RefusalCase{"ObjectIdOf129Bytes", [](ImportPFXDetails& d) { d.objectId.assign(129, 0x01); }},
        RefusalCase{"CertificateOf3073Bytes", [](ImportPFXDetails& d) { d.certificate.resize(3073, 0x30); }},
        RefusalCase{"FirstPrimeOf257Bytes", [](ImportPFXDetails& d) { d.prime1.assign(257, 0x7F); }},
        RefusalCase{"PrivateExponentAboveModulus", [](ImportPFXDetails& d) { d.privateExponent.assign(129, 0x7F); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace handler_objects
