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
#include "tests/pkcs11/RsaPkcsCases.h"
#include "tests/pkcs11/TokenSerial.h"
#include "tests/support/Hex.h"

namespace {

using tests::shellQuoted;
using client_env::run;
using client_env::RunResult;
using pkcs11_test::Bytes;
using pkcs11_test::openedBlock;
using pkcs11_test::patterned;
using pkcs11_test::RsaPkcsCase;
using pkcs11_test::rsaPkcsCases;
using pkcs11_test::signatureBlock;

// The serial ties three things together: the emulator's --token description, the slot lookup in
// the signing test, and the credential lookup in SetUp. All three must name the same token.
constexpr char kSerial[] = "VKRSA0001";

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Searches by class and CKA_ID together and asks for at most one handle, so the count is 0 or 1.
// It returns 0 when the search cannot start or nothing matched, and the tests assert against 0 as
// "not found".
CK_OBJECT_HANDLE findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const Bytes& id) {
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(session, search, 2) != CKR_OK) return 0;
  C_FindObjects(session, &found, 1, &count);
  // The search is finalized even when nothing matched, so the session holds no open search when
  // the next findKey call or signing operation starts.
  C_FindObjectsFinal(session);
  return count == 1 ? found : 0;
}

class RsaPkcsOnToken : public ::testing::Test {
 protected:
  // One emulator serves every test in the suite. It is started with a single HID token carrying an
  // RSA-2048 key. Then the core library's environment is pointed at the same home and registry
  // folders the emulator was given.
  static void SetUpTestSuite() {
    std::vector<std::string> arguments = client_env::issuerArguments(home().path());
    arguments.push_back("--token");
    arguments.push_back(std::string("door=hid,serial=") + kSerial +
                        ",product=33,interface=1,firmware=1.4.6,keys=rsa-2048");
    emulator() = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
    ASSERT_TRUE(emulator()->start());
    client_env::exportCoreEnvironment(home().path(), registry().path());
  }
  // The null check lets teardown run even if setup never created the process.
  static void TearDownTestSuite() {
    if (emulator()) emulator()->stop();
    emulator().reset();
  }
  // Takes the id and public key of the token's credential; with several credentials the last one
  // wins. d2i_PUBKEY advances a copy of the data pointer and yields null on bad DER, which the
  // ASSERT_TRUE below reports.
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

  // Function-local statics are created on first use and outlive every test, so the static suite
  // functions and the per-test code share one home folder, one registry folder and one emulator.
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
  // The deleter frees the key, and reset in SetUp frees any key held before.
  Pkey publicKey{nullptr, EVP_PKEY_free};
  // Scratch folder for the files the pkcs11-tool test writes.
  tests::TempFolder work;
};

TEST_F(RsaPkcsOnToken, SignsExactlyTheCallersBytesOrRefusesThem) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID slot = pkcs11_test::slotOf(kSerial);
  ASSERT_NE(slot, 0u);
  CK_SESSION_HANDLE session = 0;
  // The serial flag is required; without it the module refuses the session as parallel.
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_UTF8CHAR pin[] = "12345678";
  // The PIN length is 8, the text without its terminating NUL.
  ASSERT_EQ(C_Login(session, CKU_USER, pin, 8), CKR_OK);
  const CK_OBJECT_HANDLE privateKey = findKey(session, CKO_PRIVATE_KEY, id);
  const CK_OBJECT_HANDLE publicKeyObject = findKey(session, CKO_PUBLIC_KEY, id);
  ASSERT_NE(privateKey, 0u);
  ASSERT_NE(publicKeyObject, 0u);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  std::vector<RsaPkcsCase> cases = rsaPkcsCases();
  for (RsaPkcsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    // 512 bytes is more than a 2048-bit signature needs (256 bytes). C_Sign writes the real length
    // back into length, and the buffer is trimmed to it below.
    Bytes signature(512);
    CK_ULONG length = signature.size();
    // A refused input must fail here with its expected code. Such a failure also ends the
    // operation, so the next case's C_SignInit starts clean.
    ASSERT_EQ(C_Sign(session, c.input.data(), c.input.size(), signature.data(), &length), c.expected);
    if (c.expected != CKR_OK) continue;
    signature.resize(length);
    // Opening the signature with the public key shows which block the token really signed. For a
    // bare hash that is its DigestInfo, not the 32 bytes the caller passed.
    EXPECT_EQ(openedBlock(publicKey.get(), signature), signatureBlock(c.signedInfo, signature.size()));
    // Both the caller's input and the DigestInfo it stands for must verify; for a case whose input
    // already is a DigestInfo, the two are the same bytes.
    for (const Bytes* given : {&c.input, &c.signedInfo}) {
      // Each C_Verify ends its operation, so every check needs its own C_VerifyInit.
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
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the tool reads it.
  std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(hash.data()), hash.size());
  const std::string tool = "pkcs11-tool --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " --login --pin 12345678 ";
  const std::string key = " --id " + test_hex::toHex(id) + " -m RSA-PKCS -i " + data + " ";
  // Writes the raw signature to the .sig file that both --verify runs read back.
  RunResult signing = run(tool + "--sign" + key + "-o " + signature);
  ASSERT_TRUE(signing.ok()) << signing.output;
  RunResult checked = run(tool + "--verify" + key + "--signature-file " + signature);
  EXPECT_NE(checked.output.find("Signature is valid"), std::string::npos) << checked.output;
  const Bytes other = patterned(32, 12);
  // Same length and file name but different bytes: the saved signature must now be rejected.
  std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), other.size());
  checked = run(tool + "--verify" + key + "--signature-file " + signature);
  EXPECT_NE(checked.output.find("Invalid signature"), std::string::npos) << checked.output;
}

}  // namespace
