// CKM_RSA_PKCS through the built module and the real core library on an emulated token on the HID
// bus: a bare hash is signed in the DigestInfo its length names, a whole DigestInfo as it is, and
// every other input is refused before the token is asked; what C_Sign makes, C_Verify accepts, and
// pkcs11-tool's --sign then --verify of one input agree.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>

#include "pkcs11/Pkcs11Api.h"
#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/support/Hex.h"

namespace {

using client_env::quoted;
using client_env::run;
using client_env::RunResult;
using Bytes = std::vector<unsigned char>;

constexpr char kSerial[] = "VKRSA0001";

const Bytes kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kSha384Prefix = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const Bytes kSha512Prefix = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

Bytes patterned(size_t length, unsigned char seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(seed + 53 * i);
  return out;
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// 00 01 FF .. FF 00 and the content, as wide as the modulus.
Bytes signatureBlock(const Bytes& content, size_t modulusBytes) {
  Bytes block{0x00, 0x01};
  block.resize(modulusBytes - content.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), content.begin(), content.end());
  return block;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The whole block a signature opens to under the public key (raw RSA, padding included).
Bytes openedBlock(EVP_PKEY* key, const Bytes& signature) {
  Bytes block(signature.size());
  size_t length = block.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool opened = context != nullptr && EVP_PKEY_verify_recover_init(context) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
                      EVP_PKEY_verify_recover(context, block.data(), &length, signature.data(), signature.size()) == 1;
  EVP_PKEY_CTX_free(context);
  if (!opened) return {};
  block.resize(length);
  return block;
}

CK_OBJECT_HANDLE findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const Bytes& id) {
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(session, search, 2) != CKR_OK) return 0;
  C_FindObjects(session, &found, 1, &count);
  C_FindObjectsFinal(session);
  return count == 1 ? found : 0;
}

CK_SLOT_ID slotOf(const std::string& serial) {
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    if (std::string(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber).rfind(serial, 0) == 0)
      return slots[i];
  }
  return 0;
}

class RsaPkcsOnToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> arguments = client_env::issuerArguments(home().path());
    arguments.push_back("--token");
    arguments.push_back(std::string("door=hid,serial=") + kSerial +
                        ",product=33,interface=1,firmware=1.4.6,keys=rsa-2048");
    emulator() = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
    ASSERT_TRUE(emulator()->start());
    client_env::exportCoreEnvironment(home().path(), registry().path());
  }
  static void TearDownTestSuite() {
    if (emulator()) emulator()->stop();
    emulator().reset();
  }
  void SetUp() override {
    ASSERT_TRUE(emulator());
    for (const auto& credential : emulator()->credentialsOf(kSerial)) {
      id = credential.id;
      const unsigned char* cursor = credential.publicKeyDer.data();
      publicKey.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(credential.publicKeyDer.size())));
    }
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(publicKey);
  }

  static tests::TempFolder& home() {
    static tests::TempFolder folder;
    return folder;
  }
  static tests::TempFolder& registry() {
    static tests::TempFolder folder;
    return folder;
  }
  static std::unique_ptr<testbed::EmulatorProcess>& emulator() {
    static std::unique_ptr<testbed::EmulatorProcess> process;
    return process;
  }

  Bytes id;
  Pkey publicKey{nullptr, EVP_PKEY_free};
  tests::TempFolder work;
};

TEST_F(RsaPkcsOnToken, SignsExactlyTheCallersBytesOrRefusesThem) {
  const Bytes h20 = patterned(20, 1), h32 = patterned(32, 2), h48 = patterned(48, 3), h64 = patterned(64, 4);
  const Bytes info256 = joined(kSha256Prefix, h32);
  struct Case {
    const char* name;
    Bytes input;
    CK_RV expected;
    Bytes signedInfo;  // the DigestInfo the signature holds
  } cases[] = {
      {"bare SHA-1 length", h20, CKR_OK, joined(kSha1Prefix, h20)},
      {"bare SHA-256 length", h32, CKR_OK, info256},
      {"bare SHA-384 length", h48, CKR_OK, joined(kSha384Prefix, h48)},
      {"bare SHA-512 length", h64, CKR_OK, joined(kSha512Prefix, h64)},
      {"SHA-1 DigestInfo", joined(kSha1Prefix, h20), CKR_OK, joined(kSha1Prefix, h20)},
      {"SHA-256 DigestInfo", info256, CKR_OK, info256},
      {"SHA-384 DigestInfo", joined(kSha384Prefix, h48), CKR_OK, joined(kSha384Prefix, h48)},
      {"SHA-512 DigestInfo", joined(kSha512Prefix, h64), CKR_OK, joined(kSha512Prefix, h64)},
      {"DigestInfo and 5 bytes more", joined(info256, patterned(5, 9)), CKR_DATA_LEN_RANGE, {}},
      {"SHA-512 identifier around 32 bytes", joined(kSha512Prefix, h32), CKR_DATA_INVALID, {}},
      {"36 bytes", patterned(36, 7), CKR_DATA_LEN_RANGE, {}},
      {"100 bytes", patterned(100, 8), CKR_DATA_LEN_RANGE, {}},
  };
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID slot = slotOf(kSerial);
  ASSERT_NE(slot, 0u);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_UTF8CHAR pin[] = "12345678";
  ASSERT_EQ(C_Login(session, CKU_USER, pin, 8), CKR_OK);
  const CK_OBJECT_HANDLE privateKey = findKey(session, CKO_PRIVATE_KEY, id);
  const CK_OBJECT_HANDLE publicKeyObject = findKey(session, CKO_PUBLIC_KEY, id);
  ASSERT_NE(privateKey, 0u);
  ASSERT_NE(publicKeyObject, 0u);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    Bytes signature(512);
    CK_ULONG length = signature.size();
    ASSERT_EQ(C_Sign(session, c.input.data(), c.input.size(), signature.data(), &length), c.expected);
    if (c.expected != CKR_OK) continue;
    signature.resize(length);
    EXPECT_EQ(openedBlock(publicKey.get(), signature), signatureBlock(c.signedInfo, signature.size()));
    for (const Bytes* given : {&c.input, &c.signedInfo}) {
      ASSERT_EQ(C_VerifyInit(session, &mechanism, publicKeyObject), CKR_OK);
      EXPECT_EQ(C_Verify(session, const_cast<unsigned char*>(given->data()), given->size(), signature.data(),
                         signature.size()),
                CKR_OK);
    }
  }
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

// pkcs11-tool signs 32 bytes with RSA-PKCS and verifies the same 32 bytes against that signature.
TEST_F(RsaPkcsOnToken, Pkcs11ToolSignThenVerifyOfABareHash) {
  const std::string data = work.path() + "/hash", signature = work.path() + "/hash.sig";
  const Bytes hash = patterned(32, 11);
  std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(hash.data()), hash.size());
  const std::string tool = "pkcs11-tool --module " + quoted(VELQOR_PKCS11_MODULE_PATH) + " --login --pin 12345678 ";
  const std::string key = " --id " + test_hex::toHex(id) + " -m RSA-PKCS -i " + data + " ";
  RunResult signing = run(tool + "--sign" + key + "-o " + signature);
  ASSERT_TRUE(signing.ok()) << signing.output;
  RunResult checked = run(tool + "--verify" + key + "--signature-file " + signature);
  EXPECT_NE(checked.output.find("Signature is valid"), std::string::npos) << checked.output;
  const Bytes other = patterned(32, 12);
  std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), other.size());
  checked = run(tool + "--verify" + key + "--signature-file " + signature);
  EXPECT_NE(checked.output.find("Invalid signature"), std::string::npos) << checked.output;
}

}  // namespace
