// Key pairs, signing and decryption: claim sets per profile, claim place, answers and codes.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/usb_interface/ScriptedToken.h"

namespace usb_test {
namespace {

// Checks how the key-pair, signing and decryption slots build their requests and read the answers,
// using a scripted token that records each request. A test scripts the token's answers through
// payloadAnswer or a hand-built Answer, calls one slot and then inspects the recorded command id,
// the HID command byte, the claim tags in header or payload and where they were placed. Profiles
// fix product id and firmware, and these decide whether lists travel in the header or in an
// encrypted payload, whether a label claim is sent and how key data is laid out. Codes the token
// returns pass up unchanged, and malformed answers give -701. kCredential is the 16-byte
// credential id the tests pass in, and many scripted answers echo it back as claim 71.
const Bytes kCredential = filled(16, 0x40);

// Puts the claims in the payload only, leaving the response code and header at their defaults,
// which the tests treat as success.
Answer payloadAnswer(std::vector<Claim> claims) {
  Answer answer;
  answer.payload = std::move(claims);
  return answer;
}

TEST(Sign, EmptyPasswordSendsNoPasswordClaims) {
  Bench bench;
  // Claim 182 carries the 64-byte signature the slot is expected to hand back.
  bench.token().answerAlways(payloadAnswer({Claim::raw(182, filled(64, 9))}));
  Bytes hash = filled(32, 1);
  unsigned char* signature = nullptr;
  int length = 0;
  ASSERT_EQ(bench.device().sign(bench.serial(), kCredential.data(), 16, "", hash.data(), 32, &signature, &length), 0);
  // The slot allocates the signature with new[], so the caller owns it and frees it with delete[].
  EXPECT_EQ(Bytes(signature, signature + length), filled(64, 9));
  delete[] signature;
  const Request& request = bench.token().requests().at(0);
  EXPECT_EQ(request.commandName, "sign");
  EXPECT_EQ(request.commandId(), 82);
  EXPECT_EQ(request.hidCommand, 0xD9u);
  // With an empty password only three tags are sent, with the 32-byte hash placed at tag 123.
  EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{71, 123, 140}));
  EXPECT_EQ(request.inPayload(123)->bytes, hash);
  EXPECT_TRUE(request.signedRequest);  // product 33, firmware 1.4.6
}

// A non-empty password adds tags 28 and 30 after the first three; an answer without claim 182
// gives -701 and leaves the output pointer null.
TEST(Sign, WithPasswordAndMissingSignature) {
  Bench bench;
  bench.token().answerAlways(payloadAnswer({Claim::u32(999, 0)}));
  Bytes hash = filled(32, 1);
  unsigned char* signature = nullptr;
  int length = 0;
  EXPECT_EQ(bench.device().sign(bench.serial(), kCredential.data(), 16, "pin", hash.data(), 32, &signature, &length),
            -701);
  EXPECT_EQ(signature, nullptr);
  EXPECT_EQ(bench.token().requests().at(0).payloadTags(), (std::vector<uint16_t>{71, 123, 140, 28, 30}));
}

TEST(Sign, TokenCodePassesUpUnchanged) {
  Bench bench;
  Answer refused;
  refused.responseCode = 85;
  // Response code 85 is returned as is, even though the header carries claim 210 with a different
  // value, 12.
  refused.header = {Claim::u32(210, 12)};
  bench.token().answerAlways(refused);
  Bytes hash = filled(32, 1);
  unsigned char* signature = nullptr;
  int length = 0;
  EXPECT_EQ(bench.device().sign(bench.serial(), kCredential.data(), 16, "", hash.data(), 32, &signature, &length), 85);
  EXPECT_EQ(signature, nullptr);
}

// Even with an empty password, decrypt sends tags 28 and 30, and tag 30 holds sha256 of the empty
// string.
TEST(Decrypt, EmptyPasswordStillSendsTheHashOfTheEmptyString) {
  Bench bench;
  bench.token().answerAlways(payloadAnswer({Claim::raw(54, filled(20, 3))}));
  Bytes cipher = filled(256, 7);
  unsigned char* plain = nullptr;
  int length = 0;
  ASSERT_EQ(bench.device().decrypt(bench.serial(), kCredential.data(), 16, "", cipher.data(), 256, &plain, &length), 0);
  EXPECT_EQ(Bytes(plain, plain + length), filled(20, 3));
  delete[] plain;
  // The plain decrypt goes out as command 92 on HID 0xD9, and decryptVelqor as command 15 on HID
  // 0xD6, each with the same tag layout.
  ASSERT_EQ(bench.device().decryptVelqor(bench.serial(), kCredential.data(), 16, "", cipher.data(), 256, &plain, &length), 0);
  delete[] plain;
  const auto& requests = bench.token().requests();
  for (const Request& request : requests) {
    EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{71, 52, 140, 28, 30}));
    EXPECT_EQ(request.inPayload(30)->bytes, sha256(""));
  }
  EXPECT_EQ(requests[0].commandId(), 92);
  EXPECT_EQ(requests[0].hidCommand, 0xD9u);
  EXPECT_EQ(requests[1].commandId(), 15);
  EXPECT_EQ(requests[1].hidCommand, 0xD6u);
}

// inHeader states where the test expects the credential list: in the answer header, sent
// unencrypted, or in an encrypted payload.
struct PlaceCase {
  Profile profile;
  bool inHeader;
};

class CredentialListPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(CredentialListPlace, FollowsTheUnsignedRequestRule) {
  const PlaceCase& c = GetParam();
  // No session: a request that needed one would start a challenge the script refuses.
  Bench bench(c.profile, /*withSession=*/!c.inHeader);
  Answer answer;
  std::vector<Claim> list = {Claim::u32(116, 3), Claim::raw(115, filled(48, 0))};
  (c.inHeader ? answer.header : answer.payload) = list;
  bench.token().answerAlways(answer);
  unsigned char* ids = nullptr;
  int count = 0;
  ASSERT_EQ(bench.device().getCredentialList(bench.serial(), &ids, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Bytes(ids, ids + 48), filled(48, 0));
  delete[] ids;
  ASSERT_EQ(bench.token().requests().size(), 1u);
  const Request& request = bench.token().requests()[0];
  EXPECT_EQ(request.commandId(), 78);
  // A request whose list travels in the payload is expected to be encrypted, and one whose list
  // travels in the header is not.
  EXPECT_EQ(request.encrypted, !c.inHeader);
  if (c.inHeader) {
    EXPECT_EQ(request.headerTags(), (std::vector<uint16_t>{41, 28}));
    EXPECT_TRUE(request.payload.empty());
  } else {
    EXPECT_EQ(request.headerTags(), (std::vector<uint16_t>{41}));
    EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{28}));
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, CredentialListPlace,
                         ::testing::Values(PlaceCase{{"P49", 49, "1.4.6", 1}, true},
                                           PlaceCase{{"P33new", 33, "1.5.0", 1}, true},
                                           PlaceCase{{"P33old", 33, "1.4.6", 1}, false},
                                           PlaceCase{{"P35", 35, "1.4.9", 0}, false}));

TEST(CredentialList, ListLengthMustMatchTheCount) {
  Bench bench(Profile{"P49", 49, "1.4.6", 1});
  Answer answer;
  // A count of 3 needs 48 bytes, 16 per id, at claim 115, so 32 bytes must give -701 and no output
  // buffer.
  answer.header = {Claim::u32(116, 3), Claim::raw(115, filled(32, 0))};
  bench.token().answerAlways(answer);
  unsigned char* ids = nullptr;
  int count = 0;
  EXPECT_EQ(bench.device().getCredentialList(bench.serial(), &ids, &count), -701);
  EXPECT_EQ(ids, nullptr);
  // Without the count claim 116 the answer is also refused with -701.
  answer.header = {Claim::raw(115, filled(32, 0))};
  bench.token().answerAlways(answer);
  EXPECT_EQ(bench.device().getCredentialList(bench.serial(), &ids, &count), -701);
}

TEST(CredentialListVelqor, TokensThatAcceptUnsignedRequestsHaveNoOwnFamily) {
  // For product 50 at 1.4.6 the slot answers 0 with a null list and a zero count, and sends no
  // request.
  Bench bench(Profile{"P50", 50, "1.4.6", 1});
  unsigned char* ids = nullptr;
  int count = 0;
  EXPECT_EQ(bench.device().getCredentialListVelqor(bench.serial(), &ids, &count), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(bench.token().requests().empty());
}

TEST(CredentialListVelqor, OlderTokensAskInThePayload) {
  // The default bench profile is product 33 at 1.4.6, which expects command 18 on HID 0xD6 with
  // tag 28 alone in the payload.
  Bench bench;
  bench.token().answerAlways(payloadAnswer({Claim::u32(116, 1), Claim::raw(115, filled(16, 5))}));
  unsigned char* ids = nullptr;
  int count = 0;
  ASSERT_EQ(bench.device().getCredentialListVelqor(bench.serial(), &ids, &count), 0);
  delete[] ids;
  const Request& request = bench.token().requests().at(0);
  EXPECT_EQ(request.commandId(), 18);
  EXPECT_EQ(request.hidCommand, 0xD6u);
  EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{28}));
}

TEST(KeyDetails, FillsTheRecordAndKeepsItsIdAndFlag) {
  Bench bench(Profile{"P49", 49, "1.4.8", 1});
  Answer answer;
  // Every field here is longer than its room in the record: a 200-byte object id, a 200-character
  // label and a 270-byte public key, with algorithm name RS384.
  answer.header = {Claim::raw(220, filled(200, 1)), Claim::text(207, std::string(200, 'L')), Claim::u32(36, 2),
                   Claim::text(183, "RS384"), Claim::raw(45, filled(270, 2))};
  bench.token().answerAlways(answer);
  VelqorKeyPair keyPair;
  keyPair.id = 7;
  keyPair.ownCredential = true;
  ASSERT_EQ(bench.device().getKeyDetails(bench.serial(), kCredential.data(), &keyPair), 0);
  // The 200-byte object id is cut to the 128 bytes the field holds, and the label is expected to
  // end after 131 characters.
  EXPECT_EQ(keyPair.objectIdLength, 128u);  // the field's room
  EXPECT_EQ(std::strlen(keyPair.label), 131u);
  EXPECT_EQ(keyPair.keyUsage, 2u);
  // The algorithm name RS384 is stored as code 3.
  EXPECT_EQ(keyPair.algorithm, 3u);
  EXPECT_EQ(keyPair.publicKeyLength, 270u);
  // The credential id is copied from the argument, while id and ownCredential keep whatever the
  // caller set.
  EXPECT_EQ(Bytes(keyPair.credentialId, keyPair.credentialId + 16), kCredential);
  EXPECT_EQ(keyPair.id, 7u);
  EXPECT_TRUE(keyPair.ownCredential);
  EXPECT_EQ(bench.token().requests().at(0).headerTags(), (std::vector<uint16_t>{41, 71}));

  // Dropping claim 220, the object id, makes the same answer fail with -701.
  answer.header.erase(answer.header.begin());
  bench.token().answerAlways(answer);
  EXPECT_EQ(bench.device().getKeyDetails(bench.serial(), kCredential.data(), &keyPair), -701);
}

TEST(CredentialDataVelqor, EcKeysEndAfterTheFirstRequest) {
  Bench bench;
  // With algorithm ES256 the slot stops after the first request and returns -1.
  bench.token().answerAlways(payloadAnswer({Claim::text(183, "ES256"), Claim::raw(109, filled(8, 0))}));
  VelqorKeyPair keyPair;
  EXPECT_EQ(bench.device().getCredentialDataVelqor(bench.serial(), kCredential.data(), &keyPair), -1);
  EXPECT_EQ(bench.token().requests().size(), 1u);
}

TEST(CredentialDataVelqor, PublicKeyIsTheFirstHalfOfClaim37) {
  Bench bench;
  // An RSA answer triggers a second request, command 26, whose claim 37 holds 520 bytes; the
  // public key is the first half, 260 bytes.
  bench.token().answerInTurn({payloadAnswer({Claim::text(183, "RS256_UNMASKED"), Claim::raw(109, filled(8, 0)),
                                             Claim::text(106, "lbl"), Claim::u32(36, 1)}),
                              payloadAnswer({Claim::raw(37, filled(520, 0))})});
  VelqorKeyPair keyPair;
  ASSERT_EQ(bench.device().getCredentialDataVelqor(bench.serial(), kCredential.data(), &keyPair), 0);
  EXPECT_EQ(keyPair.publicKeyLength, 260u);
  EXPECT_EQ(Bytes(keyPair.publicKey, keyPair.publicKey + 260), filled(260, 0));
  EXPECT_EQ(keyPair.algorithm, 2u);
  EXPECT_STREQ(keyPair.label, "lbl");
  const auto& requests = bench.token().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].commandId(), 17);
  EXPECT_EQ(requests[1].commandId(), 26);
}

// Fills modulus with 0x11, private exponent with 0x22 and prime1 with 0x33 up to the given
// lengths, which must fit the arrays; every other field stays zero from value initialization.
ImportKeyComponents rsaComponents(uint32_t modulus, uint32_t exponent, uint32_t prime) {
  ImportKeyComponents key{};
  std::memset(key.modulus, 0x11, modulus);
  key.modulusLength = modulus;
  std::memset(key.privateExponent, 0x22, exponent);
  key.privateExponentLength = exponent;
  std::memset(key.prime1, 0x33, prime);
  key.prime1Length = prime;
  return key;
}

TEST(ImportExternalKey, KeyDataDependsOnTheProduct) {
  const struct {
    Profile profile;
    uint8_t secondByte;
    size_t length;
  } cases[] = {{{"P33", 33, "1.4.6", 1}, 0x33, 256 + 128}, {{"P49", 49, "1.4.6", 1}, 0x22, 512}};
  for (const auto& c : cases) {
    Bench bench(c.profile);
    bench.token().answerAlways(payloadAnswer({Claim::raw(71, kCredential)}));
    ImportKeyComponents key = rsaComponents(256, 256, 128);
    unsigned char* id = nullptr;
    int length = 0;
    bool own = false;
    ASSERT_EQ(bench.device().importExternalKey(bench.serial(), &key, "lbl", 3, "RS256", "pin", nullptr, 0, &id, &length,
                                               &own),
              0);
    EXPECT_EQ(Bytes(id, id + length), kCredential);
    delete[] id;
    // A successful first request leaves own false, meaning the key was not imported through the
    // fallback family.
    EXPECT_FALSE(own);
    const Request& request = bench.token().requests().at(0);
    // Tag 37 carries the key data, and both password tags are sent after it even though a password
    // is given here.
    EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{140, 183, 207, 36, 37, 28, 30}));
    Bytes keyData = request.inPayload(37)->bytes;
    ASSERT_EQ(keyData.size(), c.length) << c.profile.serial;
    EXPECT_EQ(keyData[255], 0x11);
    EXPECT_EQ(keyData[256], c.secondByte);
  }
}

TEST(ImportExternalKey, NullComponentsAndOversizedComponentsAreRefused) {
  Bench bench;
  unsigned char* id = nullptr;
  int length = 0;
  bool own = false;
  // Null components give -701 before anything is sent.
  EXPECT_EQ(bench.device().importExternalKey(bench.serial(), nullptr, "l", 3, "RS256", "", nullptr, 0, &id, &length, &own),
            -701);
  ImportKeyComponents tooLong = rsaComponents(128, 128, 200);  // prime longer than the modulus
  // A prime longer than the modulus, 200 against 128, and a modulus length of 100000 are both
  // refused with -1; the check after the calls shows that no request was sent for any of the
  // three.
  EXPECT_EQ(bench.device().importExternalKey(bench.serial(), &tooLong, "l", 3, "RS256", "", nullptr, 0, &id, &length, &own),
            -1);
  ImportKeyComponents lying = rsaComponents(128, 128, 64);
  lying.modulusLength = 100000;
  EXPECT_EQ(bench.device().importExternalKey(bench.serial(), &lying, "l", 3, "RS256", "", nullptr, 0, &id, &length, &own),
            -1);
  EXPECT_TRUE(bench.token().requests().empty());
}

TEST(ImportExternalKey, TpmError165FallsBackToTheOwnFamily) {
  Bench bench;
  Answer refused;
  refused.responseCode = 40;
  refused.header = {Claim::u32(210, 165)};
  // The first answer fails with code 40 and claim 210 set to 165, so a second request, command 13
  // on HID 0xD6, is sent and own becomes true.
  bench.token().answerInTurn({refused, payloadAnswer({Claim::raw(71, kCredential)})});
  ImportKeyComponents key = rsaComponents(256, 256, 128);
  unsigned char* id = nullptr;
  int length = 0;
  bool own = false;
  ASSERT_EQ(bench.device().importExternalKey(bench.serial(), &key, "lbl", 3, "RS256", "", nullptr, 0, &id, &length, &own),
            0);
  delete[] id;
  EXPECT_TRUE(own);
  const auto& requests = bench.token().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].commandId(), 13);
  EXPECT_EQ(requests[1].hidCommand, 0xD6u);
}

TEST(ImportExternalKey, OtherTpmErrorsAnswerTheEngineCode) {
  Bench bench;
  Answer refused;
  refused.responseCode = 40;
  // Claim 210 set to 164 triggers no fallback: code 40 comes back, own stays false and only one
  // request is sent.
  refused.header = {Claim::u32(210, 164)};
  bench.token().answerAlways(refused);
  ImportKeyComponents key = rsaComponents(256, 256, 128);
  unsigned char* id = nullptr;
  int length = 0;
  bool own = false;
  EXPECT_EQ(bench.device().importExternalKey(bench.serial(), &key, "l", 3, "RS256", "", nullptr, 0, &id, &length, &own),
            40);
  EXPECT_FALSE(own);
  EXPECT_EQ(bench.token().requests().size(), 1u);
}

TEST(ImportExternalKeyVelqor, ExtendsTheNameAndCutsLabelAndObjectId) {
  Bench bench;
  bench.token().answerAlways(payloadAnswer({Claim::raw(71, kCredential)}));
  // Modulus 128 bytes and private exponent 100 bytes, with the label 70 characters and the object
  // id 200 bytes.
  ImportKeyComponents key = rsaComponents(128, 100, 64);
  Bytes objectId = filled(200, 0);
  unsigned char* id = nullptr;
  int length = 0;
  ASSERT_EQ(bench.device().importExternalKeyVelqor(bench.serial(), &key, std::string(70, 'a'), 1, "RS256", "pin",
                                                   objectId.data(), 200, &id, &length),
            0);
  delete[] id;
  const Request& request = bench.token().requests().at(0);
  EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{140, 183, 106, 109, 36, 37, 122, 28, 30}));
  // The algorithm name gets _UNMASKED appended, the label is cut to 64 characters, and the object
  // id is cut to 128 bytes at both tag 109 and tag 122.
  EXPECT_EQ(request.inPayload(183)->asText(), "RS256_UNMASKED");
  EXPECT_EQ(request.inPayload(106)->asText(), std::string(64, 'a'));
  EXPECT_EQ(request.inPayload(109)->bytes, filled(128, 0));
  EXPECT_EQ(request.inPayload(122)->bytes, filled(128, 0));
  // Modulus, then the private-exponent field padded to the modulus length.
  Bytes keyData = request.inPayload(37)->bytes;
  ASSERT_EQ(keyData.size(), 256u);
  EXPECT_EQ(keyData[127], 0x11);
  // The exponent fills offsets 128 to 227, and offset 228 onward is zero padding up to 256.
  EXPECT_EQ(keyData[128 + 99], 0x22);
  EXPECT_EQ(keyData[128 + 100], 0x00);
}

TEST(SetCredentialInfo, LabelGateByFirmware) {
  const struct {
    Profile profile;
    bool label;
  } cases[] = {{{"P49a", 49, "1.4.6", 1}, false}, {{"P49b", 49, "1.4.7", 1}, true}, {{"P33", 33, "1.4.6", 1}, true},
               {{"P33n", 33, "1.5.0", 1}, true}};
  for (const auto& c : cases) {
    Bench bench(c.profile);
    bench.token().answerAlways(payloadAnswer({Claim::raw(71, kCredential)}));
    Bytes objectId = filled(10, 0);
    ASSERT_EQ(bench.device().setCredentialInfo(bench.serial(), kCredential.data(), 16, "label", "", objectId.data(), 10),
              0);
    const Request& request = bench.token().requests().at(0);
    EXPECT_EQ(request.inPayload(207).has_value(), c.label) << c.profile.serial;
    EXPECT_EQ(request.inPayload(220)->bytes, objectId);
    EXPECT_TRUE(request.inPayload(30).has_value());
  }
}

TEST(SetCredentialInfo, SkippedLabelAndNoObjectIdSendsNothing) {
  // When the label is skipped for this profile and no object id is given, the slot returns 0
  // without sending any request.
  Bench bench(Profile{"P49", 49, "1.4.6", 1});
  EXPECT_EQ(bench.device().setCredentialInfo(bench.serial(), kCredential.data(), 16, "label", "", nullptr, 0), 0);
  EXPECT_TRUE(bench.token().requests().empty());
}

TEST(SetCredentialInfo, EmptyObjectIdSendsAGeneratedOne) {
  Bench bench;
  bench.token().answerAlways(payloadAnswer({Claim::raw(71, kCredential)}));
  ASSERT_EQ(bench.device().setCredentialInfo(bench.serial(), kCredential.data(), 16, "label", "", nullptr, 0), 0);
  // With no object id given, a 32-character hexadecimal one is generated and sent at tag 220.
  Bytes generated = bench.token().requests().at(0).inPayload(220)->bytes;
  ASSERT_EQ(generated.size(), 32u);
  for (uint8_t c : generated) EXPECT_TRUE(std::isxdigit(c)) << c;
  // A credential id length of 0 gives -1, and an answer without claim 71 gives -701.
  EXPECT_EQ(bench.device().setCredentialInfo(bench.serial(), kCredential.data(), 0, "label", "", nullptr, 0), -1);
  bench.token().answerAlways(payloadAnswer({Claim::u32(999, 0)}));
  EXPECT_EQ(bench.device().setCredentialInfo(bench.serial(), kCredential.data(), 16, "label", "", nullptr, 0), -701);
}

TEST(GenerateKeyPair, ClaimsInOrderAndObjectIdOnlyWhenGiven) {
  Bench bench;
  bench.token().answerAlways(payloadAnswer({Claim::raw(71, kCredential)}));
  unsigned char* id = nullptr;
  int length = 0;
  ASSERT_EQ(bench.device().generateKeyPair(bench.serial(), "label", 3, "RS256", "", nullptr, 0, &id, &length), 0);
  delete[] id;
  Bytes objectId = filled(130, 0);
  // The 130-byte object id is cut to 128 bytes and sent last, after the password tags; without an
  // object id tag 220 is left out.
  ASSERT_EQ(bench.device().generateKeyPair(bench.serial(), "label", 3, "ES256", "pin", objectId.data(), 130, &id, &length), 0);
  delete[] id;
  const auto& requests = bench.token().requests();
  EXPECT_EQ(requests[0].payloadTags(), (std::vector<uint16_t>{140, 183, 207, 36, 28, 30}));
  EXPECT_EQ(requests[1].payloadTags(), (std::vector<uint16_t>{140, 183, 207, 36, 28, 30, 220}));
  EXPECT_EQ(requests[1].inPayload(220)->bytes.size(), 128u);
  // The key usage at tag 36 is sent as an unsigned 32-bit claim.
  EXPECT_EQ(requests[1].inPayload(36)->type, static_cast<uint32_t>(kClaimUInt32));
  EXPECT_EQ(requests[0].commandId(), 79);
}

TEST(DeleteCredential, OwnFamilySendsPasswordClaimsOnlyWithAPassword) {
  Bench bench;
  bench.token().answerAlways(Answer());
  // The plain delete sends tags 28 and 30 even with an empty password, while the own-family
  // delete, command 16, sends only the id and tag 140.
  ASSERT_EQ(bench.device().deleteCredential(bench.serial(), kCredential.data(), 16, ""), 0);
  ASSERT_EQ(bench.device().deleteCredentialVelqor(bench.serial(), kCredential.data(), 16, ""), 0);
  const auto& requests = bench.token().requests();
  EXPECT_EQ(requests[0].payloadTags(), (std::vector<uint16_t>{71, 140, 28, 30}));
  EXPECT_EQ(requests[1].payloadTags(), (std::vector<uint16_t>{71, 140}));
  EXPECT_EQ(requests[1].commandId(), 16);
}

TEST(AlgorithmNames, MapExactly) {
  // Names are matched exactly and are case-sensitive: an _UNMASKED suffix maps to the same code,
  // while lower case, a bare trailing underscore or an empty name give 0.
  const std::pair<const char*, uint32_t> cases[] = {
      {"RS128", 1}, {"RS128_UNMASKED", 1}, {"RS256", 2}, {"RS384_UNMASKED", 3}, {"RS512", 4}, {"ES256", 5},
      {"ES384", 6}, {"ES521", 7},          {"rs256", 0}, {"RS256_", 0},         {"", 0}};
  for (const auto& [name, code] : cases) EXPECT_EQ(PKSC11USBDeviceInterface::getAlgorithmName(name), code) << name;
}

TEST(UnsignedRequests, ProductAndFirmwareRule) {
  const struct {
    uint32_t product;
    const char* firmware;
    bool expected;
  } cases[] = {{49, "1.0.0", true}, {48, "1.4.9", false}, {33, "1.5.0", true}, {33, "1.10.0", true}};
  for (const auto& c : cases) {
    DeviceRecord record;
    record.productId = c.product;
    record.firmwareText = c.firmware;
    EXPECT_EQ(PKSC11USBDeviceInterface::supportsUnsignedRequests(record), c.expected) << c.product << c.firmware;
  }
}

TEST(Random, AnswerMustHaveTheLengthAskedFor) {
  Bench bench;
  unsigned char buffer[32];
  std::memset(buffer, 0xEE, sizeof(buffer));
  // Answers of 33 and then 16 bytes for a 32-byte request both give -701, and the caller's buffer
  // is left untouched.
  bench.token().answerAlways(payloadAnswer({Claim::raw(40, filled(33, 1))}));
  EXPECT_EQ(bench.device().generateRamdomNumber(bench.serial(), 32, buffer), -701);
  bench.token().answerAlways(payloadAnswer({Claim::raw(40, filled(16, 1))}));
  EXPECT_EQ(bench.device().generateRamdomNumber(bench.serial(), 32, buffer), -701);
  for (unsigned char byte : buffer) EXPECT_EQ(byte, 0xEE);
  bench.token().answerAlways(payloadAnswer({Claim::raw(40, filled(32, 1))}));
  // Only an answer of exactly the requested length is copied into the buffer.
  EXPECT_EQ(bench.device().generateRamdomNumber(bench.serial(), 32, buffer), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 32), filled(32, 1));
}

}  // namespace
}  // namespace usb_test
