// Key-pair generation: what the mechanism and the two templates ask the token for, and what is
// refused before the token is asked.
#include "tests/pkcs11/ModuleFixture.h"

namespace {

using namespace pkcs11_test;

// These are DER object identifiers passed as CKA_EC_PARAMS. The table below accepts the first
// three and refuses kSecp256k1 with CKR_MECHANISM_INVALID without asking the token.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes kP521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
const Bytes kSecp256k1 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A};

// One template entry as bytes; an empty value leaves the entry out.
struct Entry {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};

// ulongBytes gives the full CK_ULONG width, which the module requires. The four-byte values in the
// "narrow" cases are refused with CKR_ATTRIBUTE_VALUE_INVALID.
Entry number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return {type, ulongBytes(value)}; }
// A CK_BBOOL is one byte, 0 or 1.
Entry flag(CK_ATTRIBUTE_TYPE type, bool value) { return {type, Bytes{static_cast<unsigned char>(value)}}; }

// Entries are taken by non-const reference because each CK_ATTRIBUTE points into entry.value. The
// result is valid only while those entries live and stay unchanged.
std::vector<CK_ATTRIBUTE> attributes(std::vector<Entry>& entries) {
  std::vector<CK_ATTRIBUTE> out;
  // Every template carries CKA_TOKEN, which the module ignores, so that none is empty.
  static CK_BBOOL yes = CK_TRUE;
  out.push_back({CKA_TOKEN, &yes, sizeof yes});
  for (Entry& entry : entries) out.push_back({entry.type, entry.value.data(), entry.value.size()});
  return out;
}

class KeyGenerationTest : public ModuleTest {
 protected:
  void addTokens() override { fake_core::addToken("KEYGEN01"); }
  // Every test generates on a logged-in session, and the test stops here if login fails.
  void SetUp() override {
    ModuleTest::SetUp();
    session = open();
    ASSERT_EQ(login(session), CKR_OK);
  }
  // Passing zero for on uses the fixture's session, and the new handles come back in publicKey and
  // privateKey. Both templates point into the by-value entry vectors, which live until
  // C_GenerateKeyPair returns.
  CK_RV generate(CK_MECHANISM_TYPE type, std::vector<Entry> publicEntries, std::vector<Entry> privateEntries,
                 CK_SESSION_HANDLE on = 0) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    std::vector<CK_ATTRIBUTE> publicTemplate = attributes(publicEntries);
    std::vector<CK_ATTRIBUTE> privateTemplate = attributes(privateEntries);
    return C_GenerateKeyPair(on ? on : session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                             privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey);
  }
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

TEST_F(KeyGenerationTest, MechanismTemplatesAndUsageTable) {
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    std::vector<Entry> publicEntries;
    std::vector<Entry> privateEntries;
    CK_RV expected;
    uint32_t algorithm;  // asked of the token when expected is CKR_OK
    uint32_t usage;
  };
  const CK_MECHANISM_TYPE rsa = CKM_RSA_PKCS_KEY_PAIR_GEN;
  const CK_MECHANISM_TYPE ec = CKM_EC_KEY_PAIR_GEN;
  // The table shows usage 1 with no flag or with CKA_SIGN alone, 2 with CKA_DECRYPT alone and 3
  // with both; false flags count as absent. A CKA_KEY_TYPE in either template must agree with the
  // mechanism and with the other template.
  const std::vector<Case> cases = {
      {"RSA default", rsa, {}, {}, CKR_OK, 2, 1},
      {"RSA 1024", rsa, {number(CKA_MODULUS_BITS, 1024)}, {}, CKR_OK, 1, 1},
      {"RSA 3072 decrypt", rsa, {number(CKA_MODULUS_BITS, 3072)}, {flag(CKA_DECRYPT, true)}, CKR_OK, 3, 2},
      {"RSA 4096 both", rsa, {number(CKA_MODULUS_BITS, 4096)}, {flag(CKA_SIGN, true), flag(CKA_DECRYPT, true)},
       CKR_OK, 4, 3},
      {"RSA false flags sign", rsa, {}, {flag(CKA_SIGN, false), flag(CKA_DECRYPT, false)}, CKR_OK, 2, 1},
      {"RSA key type in public", rsa, {number(CKA_KEY_TYPE, CKK_RSA)}, {}, CKR_OK, 2, 1},
      {"RSA 1536", rsa, {number(CKA_MODULUS_BITS, 1536)}, {}, CKR_MECHANISM_INVALID, 0, 0},
      {"RSA narrow bits", rsa, {{CKA_MODULUS_BITS, Bytes{0, 8, 0, 0}}}, {}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"RSA with EC key type", rsa, {}, {number(CKA_KEY_TYPE, CKK_EC)}, CKR_TEMPLATE_INCONSISTENT, 0, 0},
      {"EC default", ec, {}, {number(CKA_KEY_TYPE, CKK_EC)}, CKR_OK, 5, 1},
      {"EC P-384", ec, {{CKA_EC_PARAMS, kP384}}, {flag(CKA_SIGN, true)}, CKR_OK, 6, 1},
      {"EC P-521", ec, {{CKA_EC_PARAMS, kP521}}, {}, CKR_OK, 7, 1},
      {"EC P-256", ec, {{CKA_EC_PARAMS, kP256}, number(CKA_KEY_TYPE, CKK_EC)}, {}, CKR_OK, 5, 1},
      {"EC other curve", ec, {{CKA_EC_PARAMS, kSecp256k1}}, {}, CKR_MECHANISM_INVALID, 0, 0},
      {"EC with RSA key type in public", ec, {number(CKA_KEY_TYPE, CKK_RSA)}, {}, CKR_TEMPLATE_INCONSISTENT, 0, 0},
      {"key types disagree", ec, {number(CKA_KEY_TYPE, CKK_EC)}, {number(CKA_KEY_TYPE, CKK_RSA)},
       CKR_TEMPLATE_INCONSISTENT, 0, 0},
      {"narrow key type", ec, {}, {{CKA_KEY_TYPE, Bytes{3, 0, 0, 0}}}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"AES generation", CKM_AES_KEY_GEN, {}, {}, CKR_MECHANISM_INVALID, 0, 0},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so only this case's request is counted.
    fake_core::core().generationRequests.clear();
    publicKey = privateKey = 0;
    EXPECT_EQ(generate(c.mechanism, c.publicEntries, c.privateEntries), c.expected) << c.name;
    if (c.expected != CKR_OK) {
      // Every refusal is decided in the module, before the token is asked to generate anything.
      EXPECT_TRUE(fake_core::core().generationRequests.empty()) << c.name << ": the token was asked";
      continue;
    }
    ASSERT_EQ(fake_core::core().generationRequests.size(), 1u) << c.name;
    const VelqorKeyPair& asked = fake_core::core().generationRequests[0];
    EXPECT_EQ(asked.algorithm, c.algorithm) << c.name;
    EXPECT_EQ(asked.keyUsage, c.usage) << c.name;
    EXPECT_NE(privateKey, publicKey) << c.name;
    EXPECT_EQ(attribute(session, privateKey, CKA_CLASS), ulongBytes(CKO_PRIVATE_KEY)) << c.name;
    EXPECT_EQ(attribute(session, publicKey, CKA_CLASS), ulongBytes(CKO_PUBLIC_KEY)) << c.name;
    // Both halves of a new pair share one CKA_ID.
    EXPECT_EQ(attribute(session, privateKey, CKA_ID), attribute(session, publicKey, CKA_ID)) << c.name;
  }
}

TEST_F(KeyGenerationTest, LabelAndIdComeFromThePrivateTemplate) {
  const std::string longLabel(200, 'L');
  Bytes label(longLabel.begin(), longLabel.end());
  // The public template's label "pub" is given but not sent: the core receives the private
  // template's label and ID.
  ASSERT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_LABEL, {'p', 'u', 'b'}}},
                     {{CKA_LABEL, label}, {CKA_ID, Bytes(150, 0x42)}}),
            CKR_OK);
  const VelqorKeyPair& asked = fake_core::core().generationRequests.at(0);
  // The 200-character label is cut to 128 characters, and the 150-byte ID to 128 bytes.
  EXPECT_EQ(std::string(asked.label), std::string(128, 'L'));
  EXPECT_EQ(asked.objectIdLength, 128u);
  // The new pair is an object at once.
  EXPECT_EQ(attribute(session, privateKey, CKA_CLASS), ulongBytes(CKO_PRIVATE_KEY));
  // A default RSA generation reports 2048 modulus bits.
  EXPECT_EQ(attribute(session, publicKey, CKA_MODULUS_BITS), ulongBytes(2048));
}

TEST_F(KeyGenerationTest, SessionAndArgumentChecks) {
  CK_SESSION_HANDLE readOnly = open(p11::kFirstSlotId, false);
  // A read-only session is refused with CKR_SESSION_HANDLE_INVALID, not with a read-only error.
  EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {}, readOnly), CKR_SESSION_HANDLE_INVALID);
  CK_BYTE parameter = 0;
  // Key-pair generation takes no mechanism parameter, so any parameter is refused.
  CK_MECHANISM withParameter{CKM_RSA_PKCS_KEY_PAIR_GEN, &parameter, 1};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE entry{CKA_TOKEN, &yes, sizeof yes};
  EXPECT_EQ(C_GenerateKeyPair(session, &withParameter, &entry, 1, &entry, 1, &publicKey, &privateKey),
            CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(C_GenerateKeyPair(session, nullptr, &entry, 1, &entry, 1, &publicKey, &privateKey), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateKeyPair(session, &mechanism, nullptr, 1, &entry, 1, &publicKey, &privateKey), CKR_ARGUMENTS_BAD);
  // A private template with count 0 is refused even though its pointer is valid.
  EXPECT_EQ(C_GenerateKeyPair(session, &mechanism, &entry, 1, &entry, 0, &publicKey, &privateKey), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateKeyPair(session, &mechanism, &entry, 1, &entry, 1, &publicKey, nullptr), CKR_ARGUMENTS_BAD);
  // The core's failure code decides the result: 40 and 242 map to CKR_DEVICE_MEMORY, and 7 maps to
  // CKR_FUNCTION_FAILED. Each iteration overwrites the same failWith entry.
  for (int full : {40, 242, 7}) {
    fake_core::core().failWith["velqor_generateKeyPair"] = full;
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {}), full == 7 ? CKR_FUNCTION_FAILED : CKR_DEVICE_MEMORY);
  }
}

}  // namespace
