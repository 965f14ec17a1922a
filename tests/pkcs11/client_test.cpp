// Real clients against the built module: pkcs11-tool and p11tool, in their own processes, reach an
// emulated token on the virtual HID bus or behind pcscd (one transport per test suite: the core
// never lists reader and HID tokens together). OpenSSL judges every signature.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/support/Hex.h"

namespace {

using client_env::quoted;
using client_env::run;
using client_env::RunResult;

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Transport {
  const char* name;
  const char* tokenOptions;
  const char* serial;
};

class ClientTest : public ::testing::TestWithParam<Transport> {
 protected:
  // One emulator and one core environment serve the whole suite.
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {
    if (emulator) emulator->stop();
    emulator.reset();
  }

  void SetUp() override {
    const Transport& transport = GetParam();
    serial = transport.serial;
    if (!emulator) {
      std::vector<std::string> arguments = client_env::issuerArguments(home().path());
      arguments.push_back("--token");
      arguments.push_back(transport.tokenOptions);
      emulator = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
      ASSERT_TRUE(emulator->start());
      client_env::exportCoreEnvironment(home().path(), registry().path());
      if (std::string(transport.name) == "pcscd") waitForReader();
    }
    for (const auto& credential : emulator->credentialsOf(serial)) {
      // The RSA SubjectPublicKeyInfo is the longer one.
      (credential.publicKeyDer.size() > 200 ? rsaId : ecId) = test_hex::toHex(credential.id);
    }
    ASSERT_FALSE(rsaId.empty());
    ASSERT_FALSE(ecId.empty());
  }

  static tests::TempFolder& home() {
    static tests::TempFolder folder;
    return folder;
  }
  static tests::TempFolder& registry() {
    static tests::TempFolder folder;
    return folder;
  }

  // pcscd notices the card on its next poll.
  void waitForReader() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run("pkcs11-tool --module " + quoted(VELQOR_PKCS11_MODULE_PATH) + " --list-token-slots")
              .output.find(serial) != std::string::npos)
        return;
      ::usleep(200 * 1000);
    }
  }

  // The machine's pcscd may hold other engineers' emulated cards, which the core may list beside
  // ours: every call names our token's slot.
  RunResult tool(const std::string& options) {
    return run("pkcs11-tool --module " + quoted(VELQOR_PKCS11_MODULE_PATH) + " " + slotOption() + options);
  }
  std::string slotOption() {
    RunResult slots = run("pkcs11-tool --module " + quoted(VELQOR_PKCS11_MODULE_PATH) + " --list-token-slots");
    const size_t serialAt = slots.output.find("serial num         : " + serial);
    const size_t slotAt = slots.output.rfind("(0x", serialAt);
    if (serialAt == std::string::npos || slotAt == std::string::npos) return "";
    return "--slot " + slots.output.substr(slotAt + 1, slots.output.find(')', slotAt) - slotAt - 1) + " ";
  }
  RunResult loggedIn(const std::string& options) { return tool("--login --pin 12345678 " + options); }
  std::string file(const std::string& name) { return work.path() + "/" + name; }

  // The public key read through the module, as PEM for openssl.
  std::string readPublicKey(const std::string& id) {
    const std::string der = file(id + ".der"), pem = file(id + ".pem");
    RunResult read = tool("--read-object --type pubkey --id " + id + " -o " + der);
    EXPECT_TRUE(read.ok()) << read.output;
    RunResult converted = run("openssl pkey -pubin -inform DER -in " + der + " -out " + pem);
    EXPECT_TRUE(converted.ok()) << converted.output;
    return pem;
  }

  static inline std::unique_ptr<testbed::EmulatorProcess> emulator;
  tests::TempFolder work;
  std::string serial, rsaId, ecId;
};

TEST_P(ClientTest, SlotsAndLogin) {
  RunResult slots = tool("--list-slots");
  ASSERT_TRUE(slots.ok()) << slots.output;
  EXPECT_NE(slots.output.find("0x50000001"), std::string::npos) << slots.output;
  EXPECT_NE(slots.output.find("serial num         : " + serial), std::string::npos) << slots.output;
  EXPECT_NE(slots.output.find("Brelvane Scanworks"), std::string::npos);
  RunResult tokenSlots = tool("--list-token-slots");
  ASSERT_TRUE(tokenSlots.ok()) << tokenSlots.output;
  EXPECT_NE(tokenSlots.output.find(serial), std::string::npos);

  RunResult wrong = tool("--login --pin 87654321 --list-objects");
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.output.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong.output;
  RunResult tooShort = tool("--login --pin 123 --list-objects");
  EXPECT_FALSE(tooShort.ok());
  EXPECT_NE(tooShort.output.find("CKR_PIN_LEN_RANGE"), std::string::npos) << tooShort.output;
  RunResult right = loggedIn("--list-objects");
  ASSERT_TRUE(right.ok()) << right.output;
  EXPECT_NE(right.output.find("Public Key Object; RSA 2048 bits"), std::string::npos) << right.output;
  EXPECT_NE(right.output.find("Private Key Object; RSA"), std::string::npos);
  EXPECT_NE(right.output.find("Private Key Object; EC"), std::string::npos);
  EXPECT_NE(right.output.find("EC_POINT:   044104"), std::string::npos);
  EXPECT_NE(right.output.find("EC_PARAMS:  06082a8648ce3d030107"), std::string::npos);
  // Without a login the private keys stay hidden.
  RunResult anonymous = tool("--list-objects");
  EXPECT_EQ(anonymous.output.find("Private Key Object"), std::string::npos) << anonymous.output;
}

TEST_P(ClientTest, SignaturesCheckedByOpenssl) {
  const std::string rsaPem = readPublicKey(rsaId), ecPem = readPublicKey(ecId);
  writeFile(file("small"), std::string(700, 's'));
  writeFile(file("large"), std::string(5000, 'L'));
  for (const char* name : {"small", "large"}) {
    const std::string data = file(name), signature = file(std::string(name) + ".rsa.sig");
    RunResult signing = loggedIn("--sign -m SHA256-RSA-PKCS --id " + rsaId + " -i " + data + " -o " + signature);
    ASSERT_TRUE(signing.ok()) << signing.output;
    RunResult check = run("openssl dgst -sha256 -verify " + rsaPem + " -signature " + signature + " " + data);
    EXPECT_TRUE(check.ok()) << name << ": " << check.output;
    const std::string ecSignature = file(std::string(name) + ".ec.sig");
    signing = loggedIn("--sign -m ECDSA-SHA256 --signature-format openssl --id " + ecId + " -i " + data + " -o " +
                       ecSignature);
    ASSERT_TRUE(signing.ok()) << signing.output;
    check = run("openssl dgst -sha256 -verify " + ecPem + " -signature " + ecSignature + " " + data);
    EXPECT_TRUE(check.ok()) << name << ": " << check.output;
  }
  // Raw mechanisms: RSA-PKCS over a SHA-256 DigestInfo, ECDSA over a SHA-256 hash.
  ASSERT_TRUE(run("openssl dgst -sha256 -binary -out " + file("hash") + " " + file("small")).ok());
  const std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  writeFile(file("digestinfo"), prefix + readFile(file("hash")));
  RunResult signing = loggedIn("--sign -m RSA-PKCS --id " + rsaId + " -i " + file("digestinfo") + " -o " + file("raw.rsa"));
  ASSERT_TRUE(signing.ok()) << signing.output;
  RunResult check = run("openssl dgst -sha256 -verify " + rsaPem + " -signature " + file("raw.rsa") + " " + file("small"));
  EXPECT_TRUE(check.ok()) << check.output;
  signing = loggedIn("--sign -m ECDSA --signature-format openssl --id " + ecId + " -i " + file("hash") + " -o " +
                     file("raw.ec"));
  ASSERT_TRUE(signing.ok()) << signing.output;
  check = run("openssl pkeyutl -verify -pubin -inkey " + ecPem + " -in " + file("hash") + " -sigfile " + file("raw.ec"));
  EXPECT_TRUE(check.ok()) << check.output;

  // --verify, good and bad.
  RunResult good = loggedIn("--verify -m SHA256-RSA-PKCS --id " + rsaId + " -i " + file("large") + " --signature-file " +
                            file("large.rsa.sig"));
  EXPECT_NE(good.output.find("Signature is valid"), std::string::npos) << good.output;
  good = loggedIn("--verify -m ECDSA-SHA256 --signature-format openssl --id " + ecId + " -i " + file("large") +
                  " --signature-file " + file("large.ec.sig"));
  EXPECT_NE(good.output.find("Signature is valid"), std::string::npos) << good.output;
  RunResult bad = loggedIn("--verify -m SHA256-RSA-PKCS --id " + rsaId + " -i " + file("small") + " --signature-file " +
                           file("large.rsa.sig"));
  EXPECT_NE(bad.output.find("Invalid signature"), std::string::npos) << bad.output;

  writeFile(file("sha1"), std::string(20, 'h'));  // pkcs11-tool's default PSS hash is SHA-1
  RunResult pss = loggedIn("--sign -m RSA-PKCS-PSS --id " + rsaId + " -i " + file("sha1") + " -o " + file("pss"));
  EXPECT_FALSE(pss.ok());
  EXPECT_NE(pss.output.find("CKR_MECHANISM_INVALID"), std::string::npos) << pss.output;
}

TEST_P(ClientTest, ForkedChildInitialises) {
  if (std::string(GetParam().name) == "pcscd") {
    // The module's part holds on this transport too (the child initialises), but the core's PC/SC
    // context is inherited by the child, and the child's use and release of it cuts the parent's
    // connection to pcscd: the parent then lists no slot. That belongs to the core's card path.
    GTEST_SKIP() << "the core shares its PC/SC context with a forked child";
  }
  RunResult fork = tool("--test-fork");
  EXPECT_TRUE(fork.ok()) << fork.output;
}

TEST_P(ClientTest, P11toolWithPkcs11Uris) {
  const std::string provider = "p11tool --provider " + quoted(VELQOR_PKCS11_MODULE_PATH);
  RunResult tokens = run(provider + " --list-tokens");
  ASSERT_TRUE(tokens.ok()) << tokens.output;
  const std::string uri = "pkcs11:manufacturer=Brelvane%20Scanworks;serial=" + serial;
  EXPECT_NE(tokens.output.find("serial=" + serial), std::string::npos) << tokens.output;
  ::setenv("GNUTLS_PIN", "12345678", 1);
  RunResult privateKeys = run(provider + " --login --list-privkeys " + quoted(uri));
  ASSERT_TRUE(privateKeys.ok()) << privateKeys.output;
  EXPECT_NE(privateKeys.output.find("Private key (RSA-2048)"), std::string::npos) << privateKeys.output;
  EXPECT_NE(privateKeys.output.find("Private key (EC/ECDSA-SECP256R1)"), std::string::npos);
  RunResult all = run(provider + " --login --list-all " + quoted(uri));
  ASSERT_TRUE(all.ok()) << all.output;
  EXPECT_NE(all.output.find("type=public"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find("type=private"), std::string::npos) << all.output;
  for (const std::string& id : {rsaId, ecId}) {
    std::string encoded;
    for (size_t i = 0; i < id.size(); i += 2) encoded += "%" + id.substr(i, 2);
    RunResult signing = run(provider + " --login --test-sign " + quoted(uri + ";id=" + encoded));
    EXPECT_TRUE(signing.ok()) << signing.output;
    EXPECT_NE(signing.output.find("Verifying against public key in the token... ok"), std::string::npos)
        << signing.output;
  }
}

}  // namespace

// Instantiated by the two test programs: one per transport.
#if defined(VELQOR_CLIENT_TRANSPORT_HID)
INSTANTIATE_TEST_SUITE_P(HidBus, ClientTest,
                         ::testing::Values(Transport{"hid",
                                                     "door=hid,serial=VKHID0101,product=33,interface=1,firmware=1.4.6,"
                                                     "keys=rsa-2048+ec-p256",
                                                     "VKHID0101"}));
#else
INSTANTIATE_TEST_SUITE_P(Pcscd, ClientTest,
                         ::testing::Values(Transport{"pcscd",
                                                     "door=vpcd,port=35968,serial=5A3C0001,product=49,firmware=1.5.0,"
                                                     "keys=rsa-2048+ec-p256",
                                                     "5A3C0001"}));
#endif
