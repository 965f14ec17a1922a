// Objects of a token: every attribute of each class, search, relabelling, size and deletion.
#include <algorithm>

#include "pkcs11/KeyEncoding.h"
#include "tests/pkcs11/ModuleFixture.h"

namespace {

using namespace pkcs11_test;

// The key pair whose core id is beyond any small range.
constexpr uint32_t kLarge = 0x1000;

class ObjectsTest : public ModuleTest {
 protected:
  // Adds three key pairs with core ids 5, 6 and kLarge, and one certificate with core id 0. The
  // certificate's ID {0xA5} equals the RSA pair's CKA_ID, so the ID search below finds all three
  // of those objects.
  void addTokens() override {
    fake_core::Token& token = fake_core::addToken("OBJECTS1");
    rsa = fake_core::addKeyPair(token, tests::KeyKind::Rsa2048, 5, 1, "rsa key");
    ec = fake_core::addKeyPair(token, tests::KeyKind::EcP384, 6, 2, "ec key");
    fake_core::addKeyPair(token, tests::KeyKind::EcP256, kLarge, 3, "large id");
    certificate = fake_core::addCertificate(token, 0, "the certificate", {0xA5});
  }
  // Kept so that tests can compare attributes against the exact bytes the fake core holds.
  VelqorKeyPair rsa, ec;
  VelqorCertificate certificate;
  // One byte, 0 or 1, which is how the module answers a CK_BBOOL.
  Bytes truth(bool value) { return Bytes{static_cast<unsigned char>(value)}; }
};

TEST_F(ObjectsTest, EveryAttributeOfEachClass) {
  CK_SESSION_HANDLE session = open();
  const Bytes rsaModulus(rsa.publicKey, rsa.publicKey + rsa.publicKeyLength);
  const Bytes ecKey(ec.publicKey, ec.publicKey + ec.publicKeyLength);
  const Bytes der(certificate.certificate, certificate.certificate + certificate.certificateLength);
  const Bytes p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
  const Bytes exponent = {1, 0, 1};
  // Each row names a handle, an attribute and the exact bytes expected. An empty expectation is an
  // attribute answered with no value, such as the EC attributes on the RSA key or CKA_UNWRAP on
  // the certificate.
  struct Row {
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    Bytes expected;
  } rows[] = {
      {privateKeyHandle(5), CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)},
      {privateKeyHandle(5), CKA_TOKEN, truth(true)},
      {privateKeyHandle(5), CKA_PRIVATE, truth(true)},
      {privateKeyHandle(5), CKA_LABEL, Bytes{'r', 's', 'a', ' ', 'k', 'e', 'y'}},
      {privateKeyHandle(5), CKA_OBJECT_ID, ulongBytes(privateKeyHandle(5))},
      {privateKeyHandle(5), CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
      {privateKeyHandle(5), CKA_ID, Bytes{0xA5}},
      {privateKeyHandle(5), CKA_SENSITIVE, truth(true)},
      {privateKeyHandle(5), CKA_SIGN, truth(true)},
      {privateKeyHandle(5), CKA_DECRYPT, truth(false)},
      {privateKeyHandle(5), CKA_ENCRYPT, truth(false)},
      {privateKeyHandle(5), CKA_MODULUS, rsaModulus},
      {privateKeyHandle(5), CKA_MODULUS_BITS, ulongBytes(2048)},
      {privateKeyHandle(5), CKA_PUBLIC_EXPONENT, exponent},
      {privateKeyHandle(5), CKA_EXTRACTABLE, truth(false)},
      {privateKeyHandle(5), CKA_MODIFIABLE, truth(false)},
      {privateKeyHandle(5), CKA_KEY_GEN_MECHANISM, ulongBytes(CKM_RSA_PKCS_KEY_PAIR_GEN)},
      {privateKeyHandle(5), CKA_EC_PARAMS, {}},
      {privateKeyHandle(5), CKA_EC_POINT, {}},
      {privateKeyHandle(5), CKA_ISSUER, {}},
      {publicKeyHandle(5), CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
      {publicKeyHandle(5), CKA_PRIVATE, truth(false)},
      {publicKeyHandle(5), CKA_VALUE, rsaModulus},
      {publicKeyHandle(5), CKA_VERIFY, truth(true)},
      {publicKeyHandle(5), CKA_ENCRYPT, truth(false)},
      {publicKeyHandle(5), CKA_SENSITIVE, truth(false)},
      {publicKeyHandle(5), CKA_EXTRACTABLE, truth(true)},
      {privateKeyHandle(6), CKA_KEY_TYPE, ulongBytes(CKK_EC)},
      {privateKeyHandle(6), CKA_MODULUS_BITS, ulongBytes(384)},
      {privateKeyHandle(6), CKA_KEY_GEN_MECHANISM, ulongBytes(CKM_EC_KEY_PAIR_GEN)},
      {privateKeyHandle(6), CKA_EC_PARAMS, p384},
      {privateKeyHandle(6), CKA_EC_POINT, p11::ecPointOctetString(ecKey)},
      {privateKeyHandle(6), CKA_DECRYPT, truth(true)},
      {privateKeyHandle(6), CKA_SIGN, truth(false)},
      {publicKeyHandle(6), CKA_EC_POINT, p11::ecPointOctetString(ecKey)},
      {publicKeyHandle(6), CKA_VALUE, ecKey},
      {publicKeyHandle(6), CKA_ENCRYPT, truth(true)},
      {certificateHandle(0), CKA_CLASS, ulongBytes(CKO_CERTIFICATE)},
      {certificateHandle(0), CKA_PRIVATE, truth(false)},
      {certificateHandle(0), CKA_LABEL, Bytes{'t', 'h', 'e', ' ', 'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't', 'e'}},
      {certificateHandle(0), CKA_VALUE, der},
      {certificateHandle(0), CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509)},
      {certificateHandle(0), CKA_SUBJECT, velqor_getCertificateSubject(der.data(), static_cast<int>(der.size()), nullptr)},
      {certificateHandle(0), CKA_ISSUER, velqor_getCertificateIssuer(der.data(), static_cast<int>(der.size()), nullptr)},
      {certificateHandle(0), CKA_SERIAL_NUMBER, Bytes{0x02, 0x02, 0x01, 0x00}},
      {certificateHandle(0), CKA_ID, Bytes{0xA5}},
      {certificateHandle(0), CKA_TRUSTED, truth(true)},
      {certificateHandle(0), CKA_MODULUS_BITS, ulongBytes(2048)},
      {certificateHandle(0), CKA_MODIFIABLE, truth(true)},
      {certificateHandle(0), CKA_EC_PARAMS, {}},
      {certificateHandle(0), CKA_UNWRAP, {}},
  };
  // On failure the handle and attribute type are printed in hex, so the failing row can be found.
  for (const Row& row : rows)
    EXPECT_EQ(attribute(session, row.object, row.type), row.expected) << std::hex << row.object << " " << row.type;
  // The EC point is the SubjectPublicKeyInfo's point in an OCTET STRING: 04 61 04 X Y for P-384.
  Bytes point = attribute(session, publicKeyHandle(6), CKA_EC_POINT);
  ASSERT_EQ(point.size(), 99u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(point[1], 97);
  EXPECT_EQ(point[2], 0x04);
}

// Every entry is handled even after one fails. The value and the too-small label both get
// CK_UNAVAILABLE_INFORMATION, the class is still written, and the call reports
// CKR_ATTRIBUTE_SENSITIVE rather than CKR_BUFFER_TOO_SMALL.
TEST_F(ObjectsTest, PrivateValueIsSensitiveAndEveryEntryIsFilled) {
  CK_SESSION_HANDLE session = open();
  CK_OBJECT_CLASS objectClass = 0;
  CK_BYTE tiny[1];
  CK_ATTRIBUTE entries[] = {
      {CKA_VALUE, nullptr, 0},
      {CKA_LABEL, tiny, sizeof tiny},
      {CKA_CLASS, &objectClass, sizeof objectClass},
  };
  EXPECT_EQ(C_GetAttributeValue(session, privateKeyHandle(5), entries, 3), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(entries[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(objectClass, CKO_PRIVATE_KEY);
  CK_ATTRIBUTE small[] = {{CKA_LABEL, tiny, sizeof tiny}, {CKA_CLASS, &objectClass, sizeof objectClass}};
  objectClass = 0;
  // Nothing on the public key is sensitive, so the too-small label gives CKR_BUFFER_TOO_SMALL
  // while the class is still filled in.
  EXPECT_EQ(C_GetAttributeValue(session, publicKeyHandle(5), small, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(objectClass, CKO_PUBLIC_KEY);
  // A null pValue asks only for the length: 256 bytes, the 2048-bit modulus.
  CK_ATTRIBUTE lengthOnly{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(session, publicKeyHandle(5), &lengthOnly, 1), CKR_OK);
  EXPECT_EQ(lengthOnly.ulValueLen, 256u);
}

TEST_F(ObjectsTest, HandlesThatNameNoObject) {
  CK_SESSION_HANDLE session = open();
  CK_ATTRIBUTE entry{CKA_CLASS, nullptr, 0};
  // Handle 0, core id 9 in each class (no such object exists), an arbitrary large value and all
  // ones are all refused the same way.
  for (CK_OBJECT_HANDLE handle : {CK_OBJECT_HANDLE(0), privateKeyHandle(9), publicKeyHandle(9),
                                  certificateHandle(9), CK_OBJECT_HANDLE(0x170000005ull),
                                  CK_OBJECT_HANDLE(~0ull)})
    EXPECT_EQ(C_GetAttributeValue(session, handle, &entry, 1), CKR_OBJECT_HANDLE_INVALID) << std::hex << handle;
}

// Before login the search shows only public keys and the certificate, grouped by class in the
// order the token lists them. After login the private keys fall between those two groups.
TEST_F(ObjectsTest, SearchOrderAndLogin) {
  CK_SESSION_HANDLE session = open();
  EXPECT_EQ(find(session), (std::vector<CK_OBJECT_HANDLE>{publicKeyHandle(5), publicKeyHandle(6),
                                                          publicKeyHandle(kLarge), certificateHandle(0)}));
  ASSERT_EQ(login(session), CKR_OK);
  EXPECT_EQ(find(session), (std::vector<CK_OBJECT_HANDLE>{publicKeyHandle(5), publicKeyHandle(6),
                                                          publicKeyHandle(kLarge), privateKeyHandle(5),
                                                          privateKeyHandle(6), privateKeyHandle(kLarge),
                                                          certificateHandle(0)}));
}

TEST_F(ObjectsTest, EveryTemplateEntryMustMatch) {
  CK_SESSION_HANDLE session = open();
  ASSERT_EQ(login(session), CKR_OK);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, certificateClass = CKO_CERTIFICATE;
  CK_KEY_TYPE ecType = CKK_EC;
  char label[] = "rsa key";
  CK_BYTE idA5 = 0xA5, idA6 = 0xA6;
  CK_BBOOL yes = CK_TRUE;
  // CKA_SIGN finds the RSA pair and the kLarge pair but not pair 6, which decrypts. Key type EC
  // finds both halves of both EC pairs. One mismatching entry, as in the third case, empties the
  // result.
  struct Case {
    std::vector<CK_ATTRIBUTE> entries;
    std::vector<CK_OBJECT_HANDLE> expected;
  } cases[] = {
      {{{CKA_CLASS, &privateClass, sizeof privateClass}},
       {privateKeyHandle(5), privateKeyHandle(6), privateKeyHandle(kLarge)}},
      {{{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_LABEL, label, 7}}, {privateKeyHandle(5)}},
      {{{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_LABEL, label, 7}, {CKA_ID, &idA6, 1}}, {}},
      {{{CKA_LABEL, label, sizeof label}}, {publicKeyHandle(5), privateKeyHandle(5)}},  // terminator ignored
      {{{CKA_ID, &idA5, 1}}, {publicKeyHandle(5), privateKeyHandle(5), certificateHandle(0)}},
      {{{CKA_KEY_TYPE, &ecType, sizeof ecType}},
       {publicKeyHandle(6), publicKeyHandle(kLarge), privateKeyHandle(6), privateKeyHandle(kLarge)}},
      {{{CKA_CLASS, &certificateClass, sizeof certificateClass}}, {certificateHandle(0)}},
      {{{CKA_SIGN, &yes, 1}}, {privateKeyHandle(5), privateKeyHandle(kLarge)}},
      {{{CKA_UNWRAP, &yes, 1}}, {}},  // answered with length 0: never a match
  };
  for (const Case& c : cases) EXPECT_EQ(find(session, c.entries), c.expected) << c.entries.size();
}

// The search uses the RSA modulus as CKA_VALUE. Only the public key matches, because the private
// key's value is sensitive and is never compared.
TEST_F(ObjectsTest, PrivateValueNeverMatches) {
  CK_SESSION_HANDLE session = open();
  ASSERT_EQ(login(session), CKR_OK);
  CK_ATTRIBUTE value{CKA_VALUE, rsa.publicKey, rsa.publicKeyLength};
  EXPECT_EQ(find(session, {value}), (std::vector<CK_OBJECT_HANDLE>{publicKeyHandle(5)}));
}

// A null value with a non-zero length, a zero length and a four-byte class each make the template
// invalid. A null template with count 1 is a bad argument.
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
  // A refused C_FindObjectsInit leaves no search open, so the next calls have nothing to continue
  // or end.
  EXPECT_EQ(C_FindObjects(session, &handle, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(ObjectsTest, FindObjectsOneAtATime) {
  CK_SESSION_HANDLE session = open();
  // A null template with count 0 matches every object visible without login: three public keys and
  // the certificate.
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> seen;
  CK_OBJECT_HANDLE handle = 0;
  CK_ULONG count = 1;
  while (C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) seen.push_back(handle);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(count, 0u);
}

// The token's lists are read once, at the first search after C_Initialize, and later searches
// reuse them. A pair added on the token therefore shows only after C_Finalize and C_Initialize.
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
  // Five objects: the four from before plus the new public key. Its private half stays hidden
  // without login.
  EXPECT_EQ(find(session).size(), 5u);
  EXPECT_EQ(fake_core::callsOf("velqor_initDevice"), 2);
}

TEST_F(ObjectsTest, ListsTheTokenCouldNotGiveAreADeviceErrorNotAnEmptySearch) {
  CK_SESSION_HANDLE session = open();
  // Failure codes from velqor_initDevice, negative and positive, all give CKR_DEVICE_ERROR and
  // leave no search open.
  for (int failure : {-700, 69, 256, -1}) {
    fake_core::core().failWith["velqor_initDevice"] = failure;
    EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), static_cast<CK_RV>(CKR_DEVICE_ERROR)) << failure;
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(C_FindObjects(session, &handle, 1, &count), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
  }
  // Once the token answers, the same search finds every object.
  fake_core::core().failWith.erase("velqor_initDevice");
  // Erasing the failure lets the next search read the lists and find all four objects.
  EXPECT_EQ(find(session).size(), 4u);
}

// A search after another process wrote on the token: a list that was empty is read again, so the
// new object shows; full lists are not. A re-read that fails serves the lists read whole in the
// token's present stay; a token that left and came back has none until a read succeeds.
enum class EmptyList { None, Certificates, KeyPairs };
struct SecondSearch {
  const char* name;
  EmptyList empty;        // at the first search
  bool leftAndCameBack;   // between the searches
  int reReadResult;       // velqor_initDevice's answer at the second search
  bool reads;             // the second search reads the token
  CK_RV expected;
  bool findsWritten;      // the second search finds the object written between the two
};
// Gives GoogleTest the case's name to print wherever it shows the parameter, as in failure
// messages.
void PrintTo(const SecondSearch& c, std::ostream* out) { *out << c.name; }

// Empties one of the token's lists before the module first reads it, as the case asks.
class SecondSearchTest : public ObjectsTest, public ::testing::WithParamInterface<SecondSearch> {
 protected:
  void addTokens() override {
    ObjectsTest::addTokens();
    fake_core::Token& token = fake_core::core().tokens[0];
    if (GetParam().empty == EmptyList::Certificates) token.certificates.clear();
    if (GetParam().empty == EmptyList::KeyPairs) token.keyPairs.clear();
  }
};

// The first search reads the token. The object is then written straight onto the fake token, so
// only a second read can show it.
TEST_P(SecondSearchTest, AnEmptyListIsReadAgain) {
  const SecondSearch& c = GetParam();
  CK_SESSION_HANDLE session = open();
  const size_t firstFound = find(session).size();
  // Another process writes a key pair where the token held none, else a certificate.
  fake_core::Token& token = fake_core::core().tokens[0];
  const bool writesKeyPair = c.empty == EmptyList::KeyPairs;
  if (writesKeyPair)
    fake_core::addKeyPair(token, tests::KeyKind::EcP256, 9, 1, "written");
  else
    fake_core::addCertificate(token, 1, "written");
  // The test reports the token gone and then present again, starting from a previous count of one.
  // After that, the lists from the earlier read are no longer served.
  if (c.leftAndCameBack) {
    size_t previous = 1;
    p11::noteConnectedDevices({}, previous);
    p11::noteConnectedDevices({"OBJECTS1"}, previous);
  }
  // A zero result leaves the re-read to succeed.
  if (c.reReadResult != 0) fake_core::core().failWith["velqor_initDevice"] = c.reReadResult;
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), c.expected);
  // The call count shows whether the second search read the token: 1 means only the first read, 2
  // means there was a re-read.
  EXPECT_EQ(fake_core::callsOf("velqor_initDevice"), c.reads ? 2 : 1);
  if (c.expected != CKR_OK) return;
  // Sixteen slots exceed any count here, so one call returns every match.
  std::vector<CK_OBJECT_HANDLE> found(16);
  CK_ULONG count = 0;
  ASSERT_EQ(C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
  found.resize(count);
  const CK_OBJECT_HANDLE written = writesKeyPair ? publicKeyHandle(9) : certificateHandle(1);
  EXPECT_EQ(found.size(), firstFound + (c.findsWritten ? 1 : 0));
  EXPECT_EQ(std::count(found.begin(), found.end(), written), c.findsWritten ? 1 : 0);
}

// Trace of "NoCertificateFailedReReadServesThisStay": the certificate list is empty at the first
// search, so the second search reads again. That read fails with -700, but the lists from the
// first read are served with CKR_OK, and the written certificate is not found.
const SecondSearch kSecondSearches[] = {
    {"FullListsServeAsRead", EmptyList::None, false, 0, false, CKR_OK, false},
    {"NoCertificateReadAgain", EmptyList::Certificates, false, 0, true, CKR_OK, true},
    {"NoCertificateFailedReReadServesThisStay", EmptyList::Certificates, false, -700, true, CKR_OK, false},
    {"NoKeyPairReadAgain", EmptyList::KeyPairs, false, 0, true, CKR_OK, true},
    {"NoKeyPairFailedReReadServesThisStay", EmptyList::KeyPairs, false, -700, true, CKR_OK, false},
    {"CameBackReadAgain", EmptyList::None, true, 0, true, CKR_OK, true},
    {"CameBackFailedReadIsADeviceError", EmptyList::None, true, -700, true, CKR_DEVICE_ERROR, false},
    {"CameBackWithoutCertificateFailedReadIsADeviceError", EmptyList::Certificates, true, -700, true,
     CKR_DEVICE_ERROR, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, SecondSearchTest, ::testing::ValuesIn(kSecondSearches),
                         [](const ::testing::TestParamInfo<SecondSearch>& info) { return info.param.name; });

// A 200-byte label set through the public handle reaches the whole pair, cut to 128 bytes. An
// update changes only the attributes in its template and keeps the others.
TEST_F(ObjectsTest, SetAttributeKeepsWhatTheTemplateLeavesOut) {
  CK_SESSION_HANDLE session = open();
  std::string longLabel(200, 'x');
  CK_ATTRIBUTE label{CKA_LABEL, longLabel.data(), longLabel.size()};
  ASSERT_EQ(C_SetAttributeValue(session, publicKeyHandle(5), &label, 1), CKR_OK);
  EXPECT_EQ(attribute(session, privateKeyHandle(5), CKA_LABEL), Bytes(128, 'x'));
  EXPECT_EQ(attribute(session, privateKeyHandle(5), CKA_ID), Bytes{0xA5});
  CK_BYTE id[] = {1, 2, 3};
  CK_ATTRIBUTE idOnly{CKA_ID, id, 3};
  ASSERT_EQ(C_SetAttributeValue(session, privateKeyHandle(5), &idOnly, 1), CKR_OK);
  EXPECT_EQ(attribute(session, privateKeyHandle(5), CKA_ID), (Bytes{1, 2, 3}));
  EXPECT_EQ(attribute(session, privateKeyHandle(5), CKA_LABEL), Bytes(128, 'x'));
  // A certificate cannot be changed this way; its handle is refused as invalid.
  EXPECT_EQ(C_SetAttributeValue(session, certificateHandle(0), &idOnly, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_SetAttributeValue(session, privateKeyHandle(9), &idOnly, 1), CKR_OBJECT_HANDLE_INVALID);
  // A failing core update, code 3, gives CKR_FUNCTION_FAILED.
  fake_core::core().failWith["velqor_updateKeyPairDetails"] = 3;
  EXPECT_EQ(C_SetAttributeValue(session, privateKeyHandle(5), &idOnly, 1), CKR_FUNCTION_FAILED);
}

TEST_F(ObjectsTest, ObjectSizes) {
  CK_SESSION_HANDLE session = open();
  CK_ULONG size = 0;
  ASSERT_EQ(C_GetObjectSize(session, publicKeyHandle(5), &size), CKR_OK);
  EXPECT_EQ(size, 256u);
  ASSERT_EQ(C_GetObjectSize(session, privateKeyHandle(5), &size), CKR_OK);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(C_GetObjectSize(session, certificateHandle(0), &size), CKR_OK);
  EXPECT_EQ(size, certificate.certificateLength);
  EXPECT_EQ(C_GetObjectSize(session, privateKeyHandle(9), &size), CKR_OBJECT_HANDLE_INVALID);
}

// A read-only session cannot delete. A pair is deleted only through its private handle, which
// removes the public half too, and a second delete finds nothing.
TEST_F(ObjectsTest, Destroy) {
  CK_SESSION_HANDLE ro = open(p11::kFirstSlotId, false), rw = open();
  EXPECT_EQ(C_DestroyObject(ro, certificateHandle(0)), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_DestroyObject(rw, publicKeyHandle(5)), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(C_DestroyObject(rw, privateKeyHandle(5)), CKR_OK);
  EXPECT_EQ(C_DestroyObject(rw, privateKeyHandle(5)), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(C_DestroyObject(rw, certificateHandle(0)), CKR_OK);
  // Without login, the search after the deletions shows only the remaining public keys: public key
  // 5 went with its private half, and certificate 0 is gone.
  EXPECT_EQ(find(rw), (std::vector<CK_OBJECT_HANDLE>{publicKeyHandle(6), publicKeyHandle(kLarge)}));
  fake_core::core().failWith["velqor_deleteKeyPair"] = 9;
  EXPECT_EQ(C_DestroyObject(rw, privateKeyHandle(6)), CKR_FUNCTION_FAILED);
}

// Three key pairs and no certificate: every search reads the token's lists again, the core numbers
// them anew each time and moves a relabelled pair to the end of its list.
class KeptHandlesTest : public ModuleTest {
 protected:
  // Adds three EC pairs with core ids 1 to 3, all labelled "key".
  void addTokens() override {
    fake_core::Token& token = fake_core::addToken("HANDLES1");
    for (uint32_t id : {1u, 2u, 3u}) fake_core::addKeyPair(token, tests::KeyKind::EcP256, id, 3, "key");
  }
  std::vector<CK_OBJECT_HANDLE> findClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
    return find(session, {{CKA_CLASS, &objectClass, sizeof objectClass}});
  }
};

// Handles taken before a relabel, a reload and a deletion must still reach the same pair, even
// though the core renumbers pairs on each read.
TEST_F(KeptHandlesTest, HandlesOutliveRelabelReloadAndAnotherDeletion) {
  CK_SESSION_HANDLE session = open();
  ASSERT_EQ(login(session), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> publicKeys = findClass(session, CKO_PUBLIC_KEY);
  const std::vector<CK_OBJECT_HANDLE> privateKeys = findClass(session, CKO_PRIVATE_KEY);
  ASSERT_EQ(publicKeys.size(), 3u);
  ASSERT_EQ(privateKeys.size(), 3u);

  char label[] = "relabelled";
  CK_ATTRIBUTE relabel{CKA_LABEL, label, sizeof label - 1};
  // Relabelling the first pair makes the core move it to the end with id 4. Its credential id
  // still matches pair 1.
  ASSERT_EQ(C_SetAttributeValue(session, privateKeys[0], &relabel, 1), CKR_OK);
  const VelqorKeyPair& moved = fake_core::findToken("HANDLES1")->cachedKeyPairs.back();
  EXPECT_EQ(Bytes(moved.credentialId, moved.credentialId + 16), fake_core::credentialIdOf(1));
  EXPECT_EQ(moved.id, 4u) << "the core numbers a relabelled pair after the others";
  // Logged in, so the search finds three public and three private keys.
  EXPECT_EQ(find(session).size(), 6u);
  ASSERT_EQ(C_DestroyObject(session, privateKeys[1]), CKR_OK);
  // Deleting through privateKeys[1] removes both halves, so six objects become four.
  EXPECT_EQ(find(session).size(), 4u);

  // The relabelled and untouched pairs answer with their IDs, and both handles of the deleted pair
  // are invalid.
  struct Kept {
    CK_OBJECT_HANDLE handle;
    CK_RV expected;
    Bytes id;
  } kept[] = {
      {publicKeys[0], CKR_OK, {0xA1}}, {privateKeys[0], CKR_OK, {0xA1}},
      {publicKeys[1], CKR_OBJECT_HANDLE_INVALID, {}}, {privateKeys[1], CKR_OBJECT_HANDLE_INVALID, {}},
      {publicKeys[2], CKR_OK, {0xA3}}, {privateKeys[2], CKR_OK, {0xA3}},
  };
  for (const Kept& k : kept) {
    // Eight bytes leave room for the one-byte IDs, and ulValueLen gives the true length.
    CK_BYTE id[8];
    CK_ATTRIBUTE entry{CKA_ID, id, sizeof id};
    EXPECT_EQ(C_GetAttributeValue(session, k.handle, &entry, 1), k.expected) << std::hex << k.handle;
    if (k.expected == CKR_OK) {
      EXPECT_EQ(Bytes(id, id + entry.ulValueLen), k.id) << std::hex << k.handle;
    }
  }
  // The label set through the private handle is read back through the public one.
  EXPECT_EQ(attribute(session, publicKeys[0], CKA_LABEL), Bytes(label, label + sizeof label - 1));

  // A new key pair gets handles no object had before, the deleted pair's included.
  CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, p256.data(), p256.size()}, {CKA_VERIFY, &yes, sizeof yes}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE newPublic = 0, newPrivate = 0;
  // The new pair's handles must differ from every handle given out before, including the deleted
  // pair's.
  ASSERT_EQ(C_GenerateKeyPair(session, &mechanism, publicTemplate, 2, privateTemplate, 1, &newPublic, &newPrivate),
            CKR_OK);
  for (const Kept& k : kept) {
    EXPECT_NE(newPublic, k.handle);
    EXPECT_NE(newPrivate, k.handle);
  }
  EXPECT_EQ(attribute(session, newPrivate, CKA_CLASS), ulongBytes(CKO_PRIVATE_KEY));
}

}  // namespace
