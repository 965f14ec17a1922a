// Objects of a token: every attribute of each class, search, relabelling, size and deletion.
#include "pkcs11/KeyEncoding.h"
#include "tests/pkcs11/ModuleFixture.h"

namespace {

using namespace pkcs11_test;

constexpr CK_OBJECT_HANDLE kPrivate = p11::kPrivateKeyBase;
constexpr CK_OBJECT_HANDLE kPublic = p11::kPublicKeyBase;
constexpr CK_OBJECT_HANDLE kCertificate = p11::kCertificateBase;

class ObjectsTest : public ModuleTest {
 protected:
  void addTokens() override {
    fake_core::Token& token = fake_core::addToken("OBJECTS1");
    rsa = fake_core::addKeyPair(token, tests::KeyKind::Rsa2048, 5, 1, "rsa key");
    ec = fake_core::addKeyPair(token, tests::KeyKind::EcP384, 6, 2, "ec key");
    fake_core::addKeyPair(token, tests::KeyKind::EcP256, 0x1000, 3, "beyond the range");
    certificate = fake_core::addCertificate(token, 0, "the certificate", {0xA5});
  }
  VelqorKeyPair rsa, ec;
  VelqorCertificate certificate;
  Bytes truth(bool value) { return Bytes{static_cast<unsigned char>(value)}; }
};

TEST_F(ObjectsTest, EveryAttributeOfEachClass) {
  CK_SESSION_HANDLE session = open();
  const Bytes rsaModulus(rsa.publicKey, rsa.publicKey + rsa.publicKeyLength);
  const Bytes ecKey(ec.publicKey, ec.publicKey + ec.publicKeyLength);
  const Bytes der(certificate.certificate, certificate.certificate + certificate.certificateLength);
  const Bytes p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
  const Bytes exponent = {1, 0, 1};
  struct Row {
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    Bytes expected;
  } rows[] = {
      {kPrivate + 5, CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)},
      {kPrivate + 5, CKA_TOKEN, truth(true)},
      {kPrivate + 5, CKA_PRIVATE, truth(true)},
      {kPrivate + 5, CKA_LABEL, Bytes{'r', 's', 'a', ' ', 'k', 'e', 'y'}},
      {kPrivate + 5, CKA_OBJECT_ID, ulongBytes(kPrivate + 5)},
      {kPrivate + 5, CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
      {kPrivate + 5, CKA_ID, Bytes{0xA5}},
      {kPrivate + 5, CKA_SENSITIVE, truth(true)},
      {kPrivate + 5, CKA_SIGN, truth(true)},
      {kPrivate + 5, CKA_DECRYPT, truth(false)},
      {kPrivate + 5, CKA_ENCRYPT, truth(false)},
      {kPrivate + 5, CKA_MODULUS, rsaModulus},
      {kPrivate + 5, CKA_MODULUS_BITS, ulongBytes(2048)},
      {kPrivate + 5, CKA_PUBLIC_EXPONENT, exponent},
      {kPrivate + 5, CKA_EXTRACTABLE, truth(false)},
      {kPrivate + 5, CKA_MODIFIABLE, truth(false)},
      {kPrivate + 5, CKA_KEY_GEN_MECHANISM, ulongBytes(CKM_RSA_PKCS_KEY_PAIR_GEN)},
      {kPrivate + 5, CKA_EC_PARAMS, {}},
      {kPrivate + 5, CKA_EC_POINT, {}},
      {kPrivate + 5, CKA_ISSUER, {}},
      {kPublic + 5, CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
      {kPublic + 5, CKA_PRIVATE, truth(false)},
      {kPublic + 5, CKA_VALUE, rsaModulus},
      {kPublic + 5, CKA_VERIFY, truth(true)},
      {kPublic + 5, CKA_ENCRYPT, truth(false)},
      {kPublic + 5, CKA_SENSITIVE, truth(false)},
      {kPublic + 5, CKA_EXTRACTABLE, truth(true)},
      {kPrivate + 6, CKA_KEY_TYPE, ulongBytes(CKK_EC)},
      {kPrivate + 6, CKA_MODULUS_BITS, ulongBytes(384)},
      {kPrivate + 6, CKA_KEY_GEN_MECHANISM, ulongBytes(CKM_EC_KEY_PAIR_GEN)},
      {kPrivate + 6, CKA_EC_PARAMS, p384},
      {kPrivate + 6, CKA_EC_POINT, p11::ecPointOctetString(ecKey)},
      {kPrivate + 6, CKA_DECRYPT, truth(true)},
      {kPrivate + 6, CKA_SIGN, truth(false)},
      {kPublic + 6, CKA_EC_POINT, p11::ecPointOctetString(ecKey)},
      {kPublic + 6, CKA_VALUE, ecKey},
      {kPublic + 6, CKA_ENCRYPT, truth(true)},
      {kCertificate, CKA_CLASS, ulongBytes(CKO_CERTIFICATE)},
      {kCertificate, CKA_PRIVATE, truth(false)},
      {kCertificate, CKA_LABEL, Bytes{'t', 'h', 'e', ' ', 'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't', 'e'}},
      {kCertificate, CKA_VALUE, der},
      {kCertificate, CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509)},
      {kCertificate, CKA_SUBJECT, velqor_getCertificateSubject(der.data(), static_cast<int>(der.size()), nullptr)},
      {kCertificate, CKA_ISSUER, velqor_getCertificateIssuer(der.data(), static_cast<int>(der.size()), nullptr)},
      {kCertificate, CKA_SERIAL_NUMBER, Bytes{0x02, 0x02, 0x01, 0x00}},
      {kCertificate, CKA_ID, Bytes{0xA5}},
      {kCertificate, CKA_TRUSTED, truth(true)},
      {kCertificate, CKA_MODULUS_BITS, ulongBytes(2048)},
      {kCertificate, CKA_MODIFIABLE, truth(true)},
      {kCertificate, CKA_EC_PARAMS, {}},
      {kCertificate, CKA_UNWRAP, {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(attribute(session, row.object, row.type), row.expected) << std::hex << row.object << " " << row.type;
  // The EC point is the SubjectPublicKeyInfo's point in an OCTET STRING: 04 61 04 X Y for P-384.
  Bytes point = attribute(session, kPublic + 6, CKA_EC_POINT);
  ASSERT_EQ(point.size(), 99u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(point[1], 97);
  EXPECT_EQ(point[2], 0x04);
}

TEST_F(ObjectsTest, PrivateValueIsSensitiveAndEveryEntryIsFilled) {
  CK_SESSION_HANDLE session = open();
  CK_OBJECT_CLASS objectClass = 0;
  CK_BYTE tiny[1];
  CK_ATTRIBUTE entries[] = {
      {CKA_VALUE, nullptr, 0},
      {CKA_LABEL, tiny, sizeof tiny},
      {CKA_CLASS, &objectClass, sizeof objectClass},
  };
  EXPECT_EQ(C_GetAttributeValue(session, kPrivate + 5, entries, 3), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(entries[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(objectClass, CKO_PRIVATE_KEY);
  CK_ATTRIBUTE small[] = {{CKA_LABEL, tiny, sizeof tiny}, {CKA_CLASS, &objectClass, sizeof objectClass}};
  objectClass = 0;
  EXPECT_EQ(C_GetAttributeValue(session, kPublic + 5, small, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(objectClass, CKO_PUBLIC_KEY);
  CK_ATTRIBUTE lengthOnly{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(session, kPublic + 5, &lengthOnly, 1), CKR_OK);
  EXPECT_EQ(lengthOnly.ulValueLen, 256u);
}

TEST_F(ObjectsTest, HandlesThatNameNoObject) {
  CK_SESSION_HANDLE session = open();
  CK_ATTRIBUTE entry{CKA_CLASS, nullptr, 0};
  for (CK_OBJECT_HANDLE handle : {CK_OBJECT_HANDLE(0), CK_OBJECT_HANDLE(kPrivate + 9), CK_OBJECT_HANDLE(kPublic + 9),
                                  CK_OBJECT_HANDLE(kCertificate + 9), CK_OBJECT_HANDLE(0x170000005ull),
                                  CK_OBJECT_HANDLE(kCertificate + 0x100000000ull)})
    EXPECT_EQ(C_GetAttributeValue(session, handle, &entry, 1), CKR_OBJECT_HANDLE_INVALID) << std::hex << handle;
}

TEST_F(ObjectsTest, SearchOrderLoginAndIdsBeyondTheRange) {
  CK_SESSION_HANDLE session = open();
  EXPECT_EQ(find(session), (std::vector<CK_OBJECT_HANDLE>{kPublic + 5, kPublic + 6, kCertificate}));
  ASSERT_EQ(login(session), CKR_OK);
  EXPECT_EQ(find(session),
            (std::vector<CK_OBJECT_HANDLE>{kPublic + 5, kPublic + 6, kPrivate + 5, kPrivate + 6, kCertificate}));
}

TEST_F(ObjectsTest, EveryTemplateEntryMustMatch) {
  CK_SESSION_HANDLE session = open();
  ASSERT_EQ(login(session), CKR_OK);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, certificateClass = CKO_CERTIFICATE;
  CK_KEY_TYPE ecType = CKK_EC;
  char label[] = "rsa key";
  CK_BYTE idA5 = 0xA5, idA6 = 0xA6;
  CK_BBOOL yes = CK_TRUE;
  struct Case {
    std::vector<CK_ATTRIBUTE> entries;
    std::vector<CK_OBJECT_HANDLE> expected;
  } cases[] = {
      {{{CKA_CLASS, &privateClass, sizeof privateClass}}, {kPrivate + 5, kPrivate + 6}},
      {{{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_LABEL, label, 7}}, {kPrivate + 5}},
      {{{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_LABEL, label, 7}, {CKA_ID, &idA6, 1}}, {}},
      {{{CKA_LABEL, label, sizeof label}}, {kPublic + 5, kPrivate + 5}},  // terminator ignored
      {{{CKA_ID, &idA5, 1}}, {kPublic + 5, kPrivate + 5, kCertificate}},
      {{{CKA_KEY_TYPE, &ecType, sizeof ecType}}, {kPublic + 6, kPrivate + 6}},
      {{{CKA_CLASS, &certificateClass, sizeof certificateClass}}, {kCertificate}},
      {{{CKA_SIGN, &yes, 1}}, {kPrivate + 5}},
      {{{CKA_UNWRAP, &yes, 1}}, {}},  // answered with length 0: never a match
  };
  for (const Case& c : cases) EXPECT_EQ(find(session, c.entries), c.expected) << c.entries.size();
}

TEST_F(ObjectsTest, PrivateValueNeverMatches) {
  CK_SESSION_HANDLE session = open();
  ASSERT_EQ(login(session), CKR_OK);
  CK_ATTRIBUTE value{CKA_VALUE, rsa.publicKey, rsa.publicKeyLength};
  EXPECT_EQ(find(session, {value}), (std::vector<CK_OBJECT_HANDLE>{kPublic + 5}));
}

TEST_F(ObjectsTest, SearchTemplateRefusals) {
  CK_SESSION_HANDLE session = open();
  CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
  uint32_t narrowClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE noValue{CKA_LABEL, nullptr, 4};
  CK_ATTRIBUTE zeroLength{CKA_LABEL, &objectClass, 0};
  CK_ATTRIBUTE narrow{CKA_CLASS, &narrowClass, sizeof narrowClass};
  for (CK_ATTRIBUTE entry : {noValue, zeroLength, narrow})
    EXPECT_EQ(C_FindObjectsInit(session, &entry, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(C_FindObjectsInit(session, nullptr, 1), CKR_ARGUMENTS_BAD);
  CK_ULONG count = 0;
  CK_OBJECT_HANDLE handle;
  EXPECT_EQ(C_FindObjects(session, &handle, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(ObjectsTest, FindObjectsOneAtATime) {
  CK_SESSION_HANDLE session = open();
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> seen;
  CK_OBJECT_HANDLE handle = 0;
  CK_ULONG count = 1;
  while (C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) seen.push_back(handle);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(count, 0u);
}

TEST_F(ObjectsTest, ListsReloadOnTheFirstSearchAfterInitialise) {
  CK_SESSION_HANDLE session = open();
  find(session);
  EXPECT_EQ(fake_core::callsOf("velqor_initDevice"), 1);
  find(session);
  EXPECT_EQ(fake_core::callsOf("velqor_initDevice"), 1);
  // A new key pair on the token shows after re-initialising the module.
  fake_core::addKeyPair(fake_core::core().tokens[0], tests::KeyKind::EcP256, 7, 1);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  readSlots();
  session = open();
  EXPECT_EQ(find(session).size(), 4u);
  EXPECT_EQ(fake_core::callsOf("velqor_initDevice"), 2);
}

TEST_F(ObjectsTest, SetAttributeKeepsWhatTheTemplateLeavesOut) {
  CK_SESSION_HANDLE session = open();
  std::string longLabel(200, 'x');
  CK_ATTRIBUTE label{CKA_LABEL, longLabel.data(), longLabel.size()};
  ASSERT_EQ(C_SetAttributeValue(session, kPublic + 5, &label, 1), CKR_OK);
  EXPECT_EQ(attribute(session, kPrivate + 5, CKA_LABEL), Bytes(128, 'x'));
  EXPECT_EQ(attribute(session, kPrivate + 5, CKA_ID), Bytes{0xA5});
  CK_BYTE id[] = {1, 2, 3};
  CK_ATTRIBUTE idOnly{CKA_ID, id, 3};
  ASSERT_EQ(C_SetAttributeValue(session, kPrivate + 5, &idOnly, 1), CKR_OK);
  EXPECT_EQ(attribute(session, kPrivate + 5, CKA_ID), (Bytes{1, 2, 3}));
  EXPECT_EQ(attribute(session, kPrivate + 5, CKA_LABEL), Bytes(128, 'x'));
  EXPECT_EQ(C_SetAttributeValue(session, kCertificate, &idOnly, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_SetAttributeValue(session, kPrivate + 9, &idOnly, 1), CKR_OBJECT_HANDLE_INVALID);
  fake_core::core().failWith["velqor_updateKeyPairDetails"] = 3;
  EXPECT_EQ(C_SetAttributeValue(session, kPrivate + 5, &idOnly, 1), CKR_FUNCTION_FAILED);
}

TEST_F(ObjectsTest, ObjectSizes) {
  CK_SESSION_HANDLE session = open();
  CK_ULONG size = 0;
  ASSERT_EQ(C_GetObjectSize(session, kPublic + 5, &size), CKR_OK);
  EXPECT_EQ(size, 256u);
  ASSERT_EQ(C_GetObjectSize(session, kPrivate + 5, &size), CKR_OK);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(C_GetObjectSize(session, kCertificate, &size), CKR_OK);
  EXPECT_EQ(size, certificate.certificateLength);
  EXPECT_EQ(C_GetObjectSize(session, kPrivate + 9, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectsTest, Destroy) {
  CK_SESSION_HANDLE ro = open(p11::kFirstSlotId, false), rw = open();
  EXPECT_EQ(C_DestroyObject(ro, kCertificate), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_DestroyObject(rw, kPublic + 5), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(C_DestroyObject(rw, kPrivate + 5), CKR_OK);
  EXPECT_EQ(C_DestroyObject(rw, kPrivate + 5), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(C_DestroyObject(rw, kCertificate), CKR_OK);
  EXPECT_EQ(find(rw), (std::vector<CK_OBJECT_HANDLE>{kPublic + 6}));
  fake_core::core().failWith["velqor_deleteKeyPair"] = 9;
  EXPECT_EQ(C_DestroyObject(rw, kPrivate + 6), CKR_FUNCTION_FAILED);
}

}  // namespace
