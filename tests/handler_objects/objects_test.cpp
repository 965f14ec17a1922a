// Certificates and generated key pairs on emulated tokens: de-duplicated certificate import,
// certificates kept in two token objects, generation for every algorithm code, relabelling and
// deletion, each checked on the token and in the handler's caches.
#include "tests/handler_objects/ObjectsBed.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace handler_objects {
namespace {

// Copies the DER bytes into the record's fixed certificate field and sets the length to match; the
// label copy stops one byte short of the field so the last byte is not written by strncpy.
VelqorCertificate certificateRecord(const Bytes& der, const char* label) {
  VelqorCertificate record;
  std::memcpy(record.certificate, der.data(), der.size());
  record.certificateLength = static_cast<uint32_t>(der.size());
  std::strncpy(record.label, label, sizeof(record.label) - 1);
  return record;
}

// A certificate the token's interface accepts (it parses what it stores).
Bytes someDer(const char* commonName) { return tests::makeCertificate(tests::KeyKind::EcP256, commonName).der(); }

// A certificate between 2200 and 3072 bytes: a token that keeps at most 2048 bytes per object
// stores it in two.
Bytes longDer() {
  // One key signs every attempt, so the DER grows only through the subject attributes added below.
  tests::KeyPair key = tests::makeKey(tests::KeyKind::EcP256);
  tests::CertificateTemplate wanted;
  Bytes der;
  // Each pass adds one more long OU attribute and re-signs the whole subject, stopping once the
  // DER reaches 2200 bytes; the cap of 100 passes ends the loop even if the size never gets there.
  for (int unit = 0; der.size() < 2200 && unit < 100; ++unit) {
    wanted.subject.push_back({"OU", "Organisational unit " + std::to_string(unit) + std::string(40, 'x')});
    der = tests::makeSelfSigned(wanted, key).der();
  }
  return der;
}

// Builds a generation request with key usage 1 and the given label; the caller leaves object id
// and output fields for the handler to fill.
VelqorKeyPair keyPairRequest(uint32_t algorithm, const char* label) {
  VelqorKeyPair request;
  request.algorithm = algorithm;
  request.keyUsage = 1;
  std::strncpy(request.label, label, sizeof(request.label) - 1);
  return request;
}

// Every test that uses Bed starts from an initialised handler with the emulated device already
// read in, so its caches reflect the empty token.
struct Bed {
  explicit Bed(emu::TokenProfile profile = handler_e2e::newerToken()) : emulated({profile}) {
    EXPECT_EQ(handler().init(0, nullptr, 2), 0);
    EXPECT_EQ(handler().initDevice(serial(), true), 0);
  }
  PKSC11Handler& handler() { return emulated.handler(); }
  emu::TokenEmulator& token() { return emulated.token(); }
  const char* serial() { return emulated.serial(); }
  EmulatedHandler emulated;
};

// A second import of identical DER must come from the cache: no token exchange, the first
// certificate's id returned, and still one object on the token and one cached record with id 1.
TEST(ImportCertificate, StoresOnceAndAnswersADuplicateFromTheCache) {
  Bed bed;
  Bytes der = someDer("first");
  VelqorCertificate first = certificateRecord(der, "first");
  ASSERT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &first), 0);
  // No object id was supplied, so the handler chose one, and it carries the handler's own prefix.
  EXPECT_TRUE(startsWithOwnPrefix(first.objectId, first.objectIdLength));
  ASSERT_EQ(bed.token().certificateIds().size(), 1u);
  EXPECT_EQ(bed.token().certificateIds()[0], idOf(first.certificateId));

  VelqorCertificate again = certificateRecord(der, "again");
  size_t before = exchangeCount(bed.token());
  ASSERT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &again), 0);
  EXPECT_EQ(exchangeCount(bed.token()), before);
  EXPECT_EQ(idOf(again.certificateId), idOf(first.certificateId));
  EXPECT_EQ(bed.token().certificateIds().size(), 1u);
  ASSERT_EQ(bed.handler().getCertificateList(bed.serial()).size(), 1u);
  EXPECT_EQ(bed.handler().getCertificateList(bed.serial())[0].id, 1u);
}

// A caller-supplied object id of 3 bytes must reach the cache unchanged instead of being replaced
// by a generated one.
TEST(ImportCertificate, KeepsACallersObjectId) {
  Bed bed;
  VelqorCertificate record = certificateRecord(someDer("with id"), "with id");
  record.objectIdLength = 3;
  record.objectId[0] = 0xAA;
  ASSERT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &record), 0);
  const VelqorCertificate& cached = bed.handler().getCertificateList(bed.serial()).at(0);
  EXPECT_EQ(cached.objectIdLength, 3u);
  EXPECT_EQ(cached.objectId[0], 0xAA);
}

// The limits are checked before any exchange: 3073 bytes is one over the 3072 certificate limit, 0
// bytes is refused, and a 129-byte object id is one over 128.
TEST(ImportCertificate, RefusesOversizedLengthsWithoutAskingTheToken) {
  Bed bed;
  size_t before = exchangeCount(bed.token());
  VelqorCertificate tooLong = certificateRecord(someDer("refused"), "long");
  tooLong.certificateLength = 3073;
  EXPECT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &tooLong), -1);
  VelqorCertificate empty = certificateRecord(someDer("refused"), "empty");
  empty.certificateLength = 0;
  EXPECT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &empty), -1);
  VelqorCertificate longId = certificateRecord(someDer("refused"), "id");
  longId.objectIdLength = 129;
  EXPECT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &longId), -1);
  EXPECT_EQ(exchangeCount(bed.token()), before);
  EXPECT_TRUE(bed.token().certificateIds().empty());
}

// The splitting token keeps at most 2048 bytes per object, so a certificate of 2200 to 3072 bytes
// takes two token objects but must stay one cached record with its full length.
TEST(Certificates, TwoObjectCertificateIsCachedOnceAndDeletedWhole) {
  Bed bed(splittingToken());
  Bytes der = longDer();
  ASSERT_GT(der.size(), 2048u);
  ASSERT_LE(der.size(), 3072u);
  VelqorCertificate record = certificateRecord(der, "split");
  ASSERT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &record), 0);
  EXPECT_EQ(bed.token().certificateIds().size(), 2u);
  ASSERT_EQ(bed.handler().getCertificateList(bed.serial()).size(), 1u);
  EXPECT_EQ(bed.handler().getCertificateList(bed.serial())[0].certificateLength, der.size());

  // Reloading the device rebuilds the cache from the token, which must join the two objects again,
  // name the second one with a 16-byte id, and give back the original DER.
  ASSERT_EQ(bed.handler().initDevice(bed.serial(), true), 0);
  std::vector<VelqorCertificate> listed = bed.handler().getCertificateList(bed.serial());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].secondPartIdLength, 16u);
  EXPECT_EQ(Bytes(listed[0].certificate, listed[0].certificate + listed[0].certificateLength), der);

  // Deleting by the first part's id must remove both token objects and the cached record.
  ASSERT_EQ(bed.handler().deleteCertificate(bed.serial(), listed[0].certificateId, kUserPassword), 0);
  EXPECT_TRUE(bed.token().certificateIds().empty());
  EXPECT_TRUE(bed.handler().getCertificateList(bed.serial()).empty());
}

// Same as the previous test but without a reload: the cache written by the import itself must
// already know the 16-byte second part, or deletion would leave it on the token.
TEST(Certificates, FreshlyImportedTwoObjectCertificateIsDeletedWhole) {
  Bed bed(splittingToken());
  VelqorCertificate record = certificateRecord(longDer(), "split");
  ASSERT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &record), 0);
  ASSERT_EQ(bed.token().certificateIds().size(), 2u);
  EXPECT_EQ(bed.handler().getCertificateList(bed.serial()).at(0).secondPartIdLength, 16u);
  ASSERT_EQ(bed.handler().deleteCertificate(bed.serial(), record.certificateId, kUserPassword), 0);
  EXPECT_TRUE(bed.token().certificateIds().empty());
  EXPECT_TRUE(bed.handler().getCertificateList(bed.serial()).empty());
}

// On this token the same long certificate fits one object, so the cached record names no second
// part.
TEST(Certificates, LongCertificateInOneObjectNamesNoSecondPart) {
  Bed bed;  // keeps up to 3072 bytes per object
  VelqorCertificate record = certificateRecord(longDer(), "whole");
  ASSERT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &record), 0);
  EXPECT_EQ(bed.token().certificateIds().size(), 1u);
  EXPECT_EQ(bed.handler().getCertificateList(bed.serial()).at(0).secondPartIdLength, 0u);
}

// Sixteen bytes of 0x42 name no certificate, so the non-zero result must come from the token's
// refusal and not from a check before the exchange.
TEST(Certificates, DeletingAnUnknownCertificateReportsTheTokensRefusal) {
  Bed bed;
  Bytes unknown(16, 0x42);
  EXPECT_NE(bed.handler().deleteCertificate(bed.serial(), unknown.data(), kUserPassword), 0);
}

struct AlgorithmCase {
  uint32_t code;
  uint32_t expected;  // what the token reports back (an unknown code asks for RSA-2048)
};

class GeneratesEachAlgorithm : public ::testing::TestWithParam<AlgorithmCase> {};

// For every code the handler must report the algorithm the token used, keep the label, give an
// object id with its own prefix, return a public key, and hold exactly one credential on the token
// and in the cache.
TEST_P(GeneratesEachAlgorithm, TokenAndCacheHoldTheNewKeyPair) {
  Bed bed;
  VelqorKeyPair request = keyPairRequest(GetParam().code, "generated");
  ASSERT_EQ(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &request), 0);
  EXPECT_EQ(request.algorithm, GetParam().expected);
  EXPECT_STREQ(request.label, "generated");
  EXPECT_TRUE(startsWithOwnPrefix(request.objectId, request.objectIdLength));
  EXPECT_GT(request.publicKeyLength, 0u);
  Bytes id = idOf(request.credentialId);
  EXPECT_EQ(bed.token().credentialIds(), std::vector<Bytes>{id});
  EXPECT_EQ(bed.token().credentialLabel(id), "generated");
  const VelqorKeyPair* cached = findKeyPair(bed.handler().getKeyPairList(bed.serial()), id);
  ASSERT_NE(cached, nullptr);
  // The first key pair cached on a fresh device gets id 1.
  EXPECT_EQ(cached->id, 1u);
  EXPECT_EQ(cached->algorithm, GetParam().expected);
}

// Code 0 is the only case whose reported algorithm differs from the request; codes 1 to 7 come
// back unchanged.
INSTANTIATE_TEST_SUITE_P(KeyPairs, GeneratesEachAlgorithm,
                         ::testing::Values(AlgorithmCase{0, 2}, AlgorithmCase{1, 1}, AlgorithmCase{2, 2},
                                           AlgorithmCase{3, 3}, AlgorithmCase{4, 4}, AlgorithmCase{5, 5},
                                           AlgorithmCase{6, 6}, AlgorithmCase{7, 7}),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

// The injected fault makes the token refuse one command with command id 81; the handler must fail
// and leave no credential on the token and none in the cache.
TEST(KeyPairs, GenerationRollsBackWhenTheNewKeyCannotBeRead) {
  Bed bed;
  bed.token().faults().add(emu::Fault::responseCode(3, 81));
  VelqorKeyPair request = keyPairRequest(5, "unread");
  EXPECT_NE(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &request), 0);
  EXPECT_TRUE(bed.token().credentialIds().empty());
  EXPECT_TRUE(bed.handler().getKeyPairList(bed.serial()).empty());
}

// A 129-byte object id is refused before any exchange, both in generation and in
// updateKeyPairDetails, which also refuses a negative length of -1.
TEST(KeyPairs, RefusesAnOversizedObjectIdWithoutAskingTheToken) {
  Bed bed;
  VelqorKeyPair request = keyPairRequest(5, "long id");
  request.objectIdLength = 129;
  size_t before = exchangeCount(bed.token());
  EXPECT_EQ(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &request), -1);
  Bytes id(16, 1);
  EXPECT_EQ(bed.handler().updateKeyPairDetails(bed.serial(), id.data(), kUserPassword, "x", id.data(), 129), -1);
  EXPECT_EQ(bed.handler().updateKeyPairDetails(bed.serial(), id.data(), kUserPassword, "x", id.data(), -1), -1);
  EXPECT_EQ(exchangeCount(bed.token()), before);
}

// With two key pairs holding cached ids 1 and 2, renaming the first changes its label and object
// id on the token, removes its record and appends it again, so it comes last with the next id, 3.
TEST(KeyPairs, RenameChangesTheTokenAndMovesTheRecordToTheEnd) {
  Bed bed;
  VelqorKeyPair first = keyPairRequest(5, "first");
  VelqorKeyPair second = keyPairRequest(5, "second");
  ASSERT_EQ(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &first), 0);
  ASSERT_EQ(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &second), 0);
  Bytes newObjectId = {0x01, 0x02, 0x03, 0x04};
  ASSERT_EQ(bed.handler().updateKeyPairDetails(bed.serial(), first.credentialId, kUserPassword, "renamed",
                                                newObjectId.data(), static_cast<int>(newObjectId.size())),
            0);
  Bytes id = idOf(first.credentialId);
  EXPECT_EQ(bed.token().credentialLabel(id), "renamed");
  EXPECT_EQ(bed.token().credentialObjectId(id), newObjectId);
  std::vector<VelqorKeyPair> list = bed.handler().getKeyPairList(bed.serial());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(idOf(list[0].credentialId), idOf(second.credentialId));
  EXPECT_EQ(idOf(list[1].credentialId), id);
  EXPECT_EQ(list[1].id, 3u);
  EXPECT_STREQ(list[1].label, "renamed");
}

// The certificate takes the key pair's object id, which links the two; deleting the key pair with
// the last flag false must still leave that certificate on the token and in the cache.
TEST(KeyPairs, DeletionLeavesTheKeyPairsCertificate) {
  Bed bed;
  VelqorKeyPair keyPair = keyPairRequest(5, "doomed");
  ASSERT_EQ(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &keyPair), 0);
  VelqorCertificate certificate = certificateRecord(someDer("doomed"), "doomed");
  std::memcpy(certificate.objectId, keyPair.objectId, keyPair.objectIdLength);
  certificate.objectIdLength = keyPair.objectIdLength;
  ASSERT_EQ(bed.handler().importCertificate(bed.serial(), kUserPassword, &certificate), 0);

  ASSERT_EQ(bed.handler().deleteKeyPair(bed.serial(), keyPair.credentialId, kUserPassword, false), 0);
  EXPECT_TRUE(bed.token().credentialIds().empty());
  EXPECT_TRUE(bed.handler().getKeyPairList(bed.serial()).empty());
  EXPECT_EQ(bed.token().certificateIds().size(), 1u);
  EXPECT_EQ(bed.handler().getCertificateList(bed.serial()).size(), 1u);
}

// The token refuses the delete command 86 once; since deletion failed, the cached key pair must
// remain.
TEST(KeyPairs, FailedDeletionKeepsTheCache) {
  Bed bed;
  VelqorKeyPair keyPair = keyPairRequest(5, "kept");
  ASSERT_EQ(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &keyPair), 0);
  bed.token().faults().add(emu::Fault::responseCode(3, 86));
  EXPECT_NE(bed.handler().deleteKeyPair(bed.serial(), keyPair.credentialId, kUserPassword, false), 0);
  EXPECT_EQ(bed.handler().getKeyPairList(bed.serial()).size(), 1u);
}

// This test skips init and initDevice, so each call answers -1 for a device the handler never
// read.
TEST(KeyPairs, NoDeviceInterfaceAnswersMinusOne) {
  EmulatedHandler bed({handler_e2e::newerToken()});
  VelqorKeyPair keyPair = keyPairRequest(5, "none");
  EXPECT_EQ(bed.handler().generateKeyPair(bed.serial(), kUserPassword, &keyPair), -1);
  EXPECT_EQ(bed.handler().deleteKeyPair(bed.serial(), keyPair.credentialId, kUserPassword, false), -1);
  EXPECT_EQ(bed.handler().deleteCertificate(bed.serial(), keyPair.credentialId, kUserPassword), -1);
  ImportPFXDetails details;
  EXPECT_EQ(bed.handler().importPfx(bed.serial(), kUserPassword, &details), -1);
}

}  // namespace
}  // namespace handler_objects
