// C_CreateObject: certificates with the CA chain the installation's CA folder holds, RSA private
// keys by their components, and what is refused before the token is asked.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "tests/pkcs11/ModuleFixture.h"

namespace {

using namespace pkcs11_test;
using tests::Certificate;

// Owns one attribute's bytes. The CK_ATTRIBUTE built from it points into these bytes, so the Entry
// must outlive any use of that attribute.
struct Entry {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};

// Each CK_ATTRIBUTE borrows entry.value's buffer, with the length taken as the byte count. The
// entries are taken by non-const reference so that data() yields a writable pointer, and they must
// not be resized or destroyed while the list is in use.
std::vector<CK_ATTRIBUTE> attributes(std::vector<Entry>& entries) {
  std::vector<CK_ATTRIBUTE> out;
  for (Entry& entry : entries) out.push_back({entry.type, entry.value.data(), entry.value.size()});
  return out;
}

// The text is copied without a terminating NUL, so a label's length is exactly the text's length.
Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads one RSA parameter as a big-endian byte string of minimal length, with no leading zero
// bytes. A 2048-bit modulus, for example, gives 256 bytes.
Bytes component(const tests::KeyPair& key, const char* name) {
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key.pkey(), name, &number);
  Bytes out(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  BN_free(number);
  return out;
}

// Builds a CA certificate able to sign certificates and CRLs. With no issuer it is self-signed,
// otherwise it is signed by the issuer. All CAs in these tests share one key, so only the names
// tie a subject to its issuer.
Certificate caNamed(const tests::DistinguishedName& subject, const tests::KeyPair& key,
                    const Certificate* issuer = nullptr) {
  tests::CertificateTemplate wanted;
  wanted.subject = subject;
  wanted.ca = true;
  wanted.keyUsage = tests::kKeyCertSign | tests::kCrlSign;
  return issuer ? tests::makeIssued(wanted, key, *issuer) : tests::makeSelfSigned(wanted, key);
}

// Builds a leaf with a fresh P-256 key, issued by the given CA.
Certificate leafOf(const Certificate& issuer) {
  tests::CertificateTemplate wanted;
  wanted.subject = {{"CN", "Leaf Person"}};
  return tests::makeIssued(wanted, tests::makeKey(tests::KeyKind::EcP256), issuer);
}

// The record's label is read up to its first NUL.
std::string labelOf(const VelqorCertificate& record) { return std::string(record.label); }

class ImportTest : public ModuleTest {
 protected:
  void addTokens() override { fake_core::addToken("IMPORT01"); }
  void SetUp() override {
    ModuleTest::SetUp();
    session = open();
    ASSERT_EQ(login(session), CKR_OK);
  }
  // The entries are taken by value so that their buffers live until C_CreateObject returns. The
  // handle is zeroed first, so a call that fails without writing it still reads 0.
  CK_RV create(std::vector<Entry> entries) {
    std::vector<CK_ATTRIBUTE> list = attributes(entries);
    handle = 0;
    return C_CreateObject(session, list.data(), list.size(), &handle);
  }
  CK_RV importCertificate(const Certificate& certificate) { return create({{CKA_VALUE, certificate.der()}}); }
  // Labels come in the order the fake core recorded the imports.
  std::vector<std::string> importedLabels() {
    std::vector<std::string> labels;
    for (const VelqorCertificate& record : fake_core::core().importedCertificates) labels.push_back(labelOf(record));
    return labels;
  }
  // Files are named ca0, ca1 and so on by position, because the size is read before each push.
  void putInCaFolder(const std::vector<Certificate>& certificates) {
    fake_core::core().caFiles.clear();
    for (const Certificate& certificate : certificates)
      fake_core::core().caFiles.push_back({"ca" + std::to_string(fake_core::core().caFiles.size()), certificate.der()});
  }
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE handle = 0;
};

// The expected lists show how the CA folder is used. CAs are imported root first and labelled by
// their CN, before the leaf. A copy of the leaf in the folder is not imported twice. An
// intermediate whose root is absent adds nothing, and neither does a CA without a CN. Two CAs
// naming each other are each imported once.
TEST_F(ImportTest, ChainWalksOverCaFolders) {
  const tests::KeyPair caKey = tests::makeKey(tests::KeyKind::EcP256);
  const Certificate root = caNamed({{"O", "Velqor"}, {"CN", "Test Root"}}, caKey);
  const Certificate intermediate = caNamed({{"CN", "Test Issuing CA"}, {"O", "Velqor"}}, caKey, &root);
  const Certificate leaf = leafOf(intermediate);
  const Certificate nameless = caNamed({{"O", "Only An Organisation"}}, caKey);
  // Two CAs that name each other as issuer.
  const Certificate firstA = caNamed({{"CN", "Circle A"}}, caKey);
  const Certificate circleB = caNamed({{"CN", "Circle B"}}, caKey, &firstA);
  const Certificate circleA = caNamed({{"CN", "Circle A"}}, caKey, &circleB);

  struct Case {
    const char* name;
    std::vector<Certificate> folder;
    Certificate leaf;
    std::vector<std::string> imported;  // labels in import order; the leaf's own label is empty
  };
  const std::vector<Case> cases = {
      {"root and intermediate", {leaf, intermediate, root}, leaf, {"Test Root", "Test Issuing CA", ""}},
      {"intermediate alone", {intermediate}, leaf, {""}},
      {"empty folder", {}, leaf, {""}},
      {"issuer without CN", {nameless}, leafOf(nameless), {""}},
      {"circle", {circleA, circleB}, leafOf(circleA), {"Circle B", "Circle A", ""}},
  };
  for (const Case& c : cases) {
    // Clearing the record per case means the labels compared come only from this case's import.
    fake_core::core().importedCertificates.clear();
    putInCaFolder(c.folder);
    ASSERT_EQ(importCertificate(c.leaf), CKR_OK) << c.name;
    EXPECT_EQ(importedLabels(), c.imported) << c.name;
    // The handle names the leaf.
    EXPECT_EQ(attribute(session, handle, CKA_VALUE), c.leaf.der()) << c.name;
  }
}

// When the intermediate's import fails for lack of storage, the call returns CKR_DEVICE_MEMORY and
// no handle. The root already imported stays on the token.
TEST_F(ImportTest, StorageFullOnTheIntermediateKeepsTheRoot) {
  const tests::KeyPair caKey = tests::makeKey(tests::KeyKind::EcP256);
  const Certificate root = caNamed({{"CN", "Kept Root"}}, caKey);
  const Certificate intermediate = caNamed({{"CN", "Full CA"}}, caKey, &root);
  putInCaFolder({root, intermediate});
  // The second import, which is the intermediate's, is made to fail with code 242. ImportTable
  // shows that code mapping to CKR_DEVICE_MEMORY.
  fake_core::core().failImportAt = 2;
  fake_core::core().failImportCode = 242;
  EXPECT_EQ(importCertificate(leafOf(intermediate)), CKR_DEVICE_MEMORY);
  EXPECT_EQ(handle, 0u);
  const std::vector<VelqorCertificate>& held = fake_core::findToken("IMPORT01")->certificates;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(labelOf(held[0]), "Kept Root");
  // A CA already on the token does not stop the next import.
  fake_core::core().failImportAt = 0;
  fake_core::core().importedCertificates.clear();
  EXPECT_EQ(importCertificate(leafOf(intermediate)), CKR_OK);
  // The kept root is sent to the token again, but the token ends with three certificates, so it is
  // not stored twice.
  EXPECT_EQ(importedLabels(), (std::vector<std::string>{"Kept Root", "Full CA", ""}));
  EXPECT_EQ(fake_core::findToken("IMPORT01")->certificates.size(), 3u);
}

// The CA folder is VELQOR_HOME joined with VelqorDSC/Certificates. A trailing slash in the
// variable does not produce a doubled separator.
TEST_F(ImportTest, CaFolderFollowsVelqorHome) {
  ::setenv("VELQOR_HOME", "/opt/velqor-test/", 1);
  EXPECT_EQ(importCertificate(tests::makeCertificate(tests::KeyKind::EcP256)), CKR_OK);
  ::unsetenv("VELQOR_HOME");
  EXPECT_EQ(fake_core::core().caFolderAsked, "/opt/velqor-test/VelqorDSC/Certificates");
}

// Each row gives the attributes, a code forced on the core's import, the expected result and
// whether the token is reached. A row that must not reach the token shows the refusal comes from
// the module's own checks: a non-certificate class, a four-byte class value, a missing value, an
// unparsable or 3073-byte value, an EC key type, or a missing RSA component. A 1536-bit modulus
// (192 bytes) does reach the token and still fails. The core's codes 40 and 242 map to
// CKR_DEVICE_MEMORY, and code 7 maps to CKR_FUNCTION_FAILED.
TEST_F(ImportTest, ImportTable) {
  const tests::KeyPair rsa = tests::makeKey(tests::KeyKind::Rsa2048);
  const Bytes modulus = component(rsa, OSSL_PKEY_PARAM_RSA_N);
  const Bytes exponent = component(rsa, OSSL_PKEY_PARAM_RSA_D);
  const Bytes prime = component(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1);
  const Bytes certificate = tests::makeCertificate(tests::KeyKind::EcP256).der();
  const Bytes privateKey = ulongBytes(CKO_PRIVATE_KEY);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    int forcedCode;  // velqor_importCertificate and velqor_importPfx answer this (0: as they do)
    CK_RV expected;
    bool reachesToken;
  };
  const std::vector<Case> cases = {
      {"certificate by default", {{CKA_VALUE, certificate}}, 0, CKR_OK, true},
      {"certificate class", {{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)}, {CKA_VALUE, certificate}}, 0, CKR_OK, true},
      {"public key class", {{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)}, {CKA_VALUE, certificate}}, 0,
       CKR_FUNCTION_NOT_SUPPORTED, false},
      {"narrow class", {{CKA_CLASS, Bytes{1, 0, 0, 0}}, {CKA_VALUE, certificate}}, 0, CKR_ATTRIBUTE_VALUE_INVALID,
       false},
      {"certificate without value", {{CKA_LABEL, textBytes("x")}}, 0, CKR_FUNCTION_FAILED, false},
      {"certificate not parsing", {{CKA_VALUE, Bytes{0x30, 0x03, 1, 2, 3}}}, 0, CKR_DATA_INVALID, false},
      {"3073-byte value", {{CKA_VALUE, Bytes(3073, 0x30)}}, 0, CKR_ATTRIBUTE_VALUE_INVALID, false},
      {"certificate storage full 40", {{CKA_VALUE, certificate}}, 40, CKR_DEVICE_MEMORY, true},
      {"certificate storage full 242", {{CKA_VALUE, certificate}}, 242, CKR_DEVICE_MEMORY, true},
      {"certificate other failure", {{CKA_VALUE, certificate}}, 7, CKR_FUNCTION_FAILED, true},
      {"RSA key",
       {{CKA_CLASS, privateKey}, {CKA_MODULUS, modulus}, {CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}},
       0, CKR_OK, true},
      {"EC key",
       {{CKA_CLASS, privateKey}, {CKA_KEY_TYPE, ulongBytes(CKK_EC)}, {CKA_MODULUS, modulus},
        {CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}},
       0, CKR_FUNCTION_FAILED, false},
      {"RSA key without prime", {{CKA_CLASS, privateKey}, {CKA_MODULUS, modulus}, {CKA_PRIVATE_EXPONENT, exponent}},
       0, CKR_FUNCTION_FAILED, false},
      {"RSA key without modulus", {{CKA_CLASS, privateKey}, {CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}},
       0, CKR_FUNCTION_FAILED, false},
      {"RSA 1536-bit key", {{CKA_CLASS, privateKey}, {CKA_MODULUS, Bytes(192, 0xC5)},
                            {CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}},
       0, CKR_FUNCTION_FAILED, true},
      {"RSA key storage full 40",
       {{CKA_CLASS, privateKey}, {CKA_MODULUS, modulus}, {CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}},
       40, CKR_DEVICE_MEMORY, true},
      {"RSA key storage full 242",
       {{CKA_CLASS, privateKey}, {CKA_MODULUS, modulus}, {CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}},
       242, CKR_DEVICE_MEMORY, true},
  };
  for (const Case& c : cases) {
    // Clearing the forced codes per row keeps a forced code from leaking into later rows. Both
    // import calls are forced, so one code covers the certificate and key rows alike.
    fake_core::core().failWith.clear();
    if (c.forcedCode != 0) {
      fake_core::core().failWith["velqor_importCertificate"] = c.forcedCode;
      fake_core::core().failWith["velqor_importPfx"] = c.forcedCode;
    }
    // Reaching the token is judged by whether the core's token-call counter grew during this row's
    // create.
    const int tokenCalls = fake_core::core().tokenCalls;
    EXPECT_EQ(create(c.entries), c.expected) << c.name;
    EXPECT_EQ(fake_core::core().tokenCalls > tokenCalls, c.reachesToken) << c.name;
  }
}

// The key's 300-character label and 200-byte id are cut to 128 each. The given public exponent and
// second prime are not passed to the core. The created object reads back the cut label and
// CKA_DECRYPT set to true.
TEST_F(ImportTest, PrivateKeyRecordAndCutFields) {
  const tests::KeyPair rsa = tests::makeKey(tests::KeyKind::Rsa2048);
  const Bytes modulus = component(rsa, OSSL_PKEY_PARAM_RSA_N);
  ASSERT_EQ(create({{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)},
                    {CKA_LABEL, textBytes(std::string(300, 'k'))},
                    {CKA_ID, Bytes(200, 0x11)},
                    {CKA_MODULUS, modulus},
                    {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}},
                    {CKA_PRIVATE_EXPONENT, component(rsa, OSSL_PKEY_PARAM_RSA_D)},
                    {CKA_PRIME_1, component(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1)},
                    {CKA_PRIME_2, component(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2)}}),
            CKR_OK);
  ASSERT_EQ(fake_core::core().importedKeys.size(), 1u);
  const ImportPFXDetails& asked = fake_core::core().importedKeys[0];
  EXPECT_EQ(asked.keyUsage, 2u) << "imported keys decrypt only";
  EXPECT_EQ(asked.label, std::string(128, 'k'));
  EXPECT_EQ(asked.objectId, Bytes(128, 0x11));
  EXPECT_EQ(asked.modulus, modulus);
  EXPECT_TRUE(asked.publicExponent.empty());
  EXPECT_TRUE(asked.prime2.empty());
  EXPECT_EQ(attribute(session, handle, CKA_LABEL), Bytes(128, 'k'));
  EXPECT_EQ(attribute(session, handle, CKA_DECRYPT), Bytes{CK_TRUE});

  // A certificate's label and id are cut the same way.
  ASSERT_EQ(create({{CKA_VALUE, tests::makeCertificate(tests::KeyKind::EcP256).der()},
                    {CKA_LABEL, textBytes(std::string(300, 'c'))},
                    {CKA_ID, Bytes(200, 0x22)}}),
            CKR_OK);
  // The leaf is imported after any CAs, so the last record is this certificate's.
  const VelqorCertificate& record = fake_core::core().importedCertificates.back();
  EXPECT_EQ(labelOf(record), std::string(128, 'c'));
  // The certificate's id is cut to 128 bytes, the same limit as the key's id.
  EXPECT_EQ(record.objectIdLength, 128u);
  EXPECT_EQ(attribute(session, handle, CKA_LABEL), Bytes(128, 'c'));
}

}  // namespace
