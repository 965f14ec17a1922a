// Real clients against the built module: pkcs11-tool and p11tool, in their own processes, reach an
// emulated token on the virtual HID bus or behind pcscd (one transport per test suite: the core
// never lists reader and HID tokens together). OpenSSL judges every signature.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/pkcs11/DirectModule.h"
#include "tests/pkcs11/ToolListing.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/FileText.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/support/Hex.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

using tests::shellQuoted;
using client_env::run;
using client_env::RunResult;
using tests::readWholeFile;

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A hex object id as a pkcs11: URI writes it: every byte percent-encoded.
std::string percentEncoded(const std::string& hexId) {
  std::string encoded;
  for (size_t i = 0; i + 1 < hexId.size(); i += 2) encoded += "%" + hexId.substr(i, 2);
  return encoded;
}

std::string commonNameOf(const tests::Certificate& certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.x509()), NID_commonName, name, sizeof name);
  return name;
}

// The self-test's output without what changes from run to run (slot and session numbers are fixed).
std::string selfTestTranscript(const std::string& output) {
  std::string transcript;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("==", 0) == 0) continue;  // sanitizer notes of the preloaded runtime
    transcript += line + "\n";
  }
  return transcript;
}

struct Transport {
  std::string name;
  std::string tokenOptions;
  std::string serial;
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
      if (!tool_listing::slotWithSerial(
               run("pkcs11-tool --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " --list-token-slots").output, serial)
               .empty())
        return;
      ::usleep(200 * 1000);
    }
  }

  // The machine's pcscd may hold other engineers' emulated cards, which the core may list beside
  // ours: every call names our token's slot.
  RunResult tool(const std::string& options) {
    return run("pkcs11-tool --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " " + slotOption() + options);
  }
  std::string slotOption() {
    RunResult slots = run("pkcs11-tool --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " --list-token-slots");
    const std::string slot = tool_listing::slotWithSerial(slots.output, serial);
    return slot.empty() ? "" : "--slot " + slot + " ";
  }
  RunResult loggedIn(const std::string& options) { return tool("--login --pin 12345678 " + options); }
  std::string file(const std::string& name) { return work.path() + "/" + name; }

  // The public key read through the module, as PEM for openssl. pkcs11-tool 0.23 builds an EC
  // public key from parameters it has already freed, which fails ("cannot create EVP_PKEY")
  // whenever the allocator has handed that memory out again: with glibc's allocator always for
  // P-384, never under the sanitizer runtime, which holds freed memory back. EC keys are therefore
  // read with p11tool, RSA keys with pkcs11-tool.
  enum class KeyFamily { Rsa, Ec };
  std::string readPublicKey(const std::string& id, KeyFamily family) {
    const std::string der = file(id + ".der"), pem = file(id + ".pem");
    if (family == KeyFamily::Ec) {
      std::string encoded;
      for (size_t i = 0; i < id.size(); i += 2) encoded += "%" + id.substr(i, 2);
      RunResult exported = run("GNUTLS_PIN=12345678 p11tool --provider " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) +
                               " --login --export-pubkey --outfile " + pem + " " +
                               shellQuoted("pkcs11:serial=" + serial + ";id=" + encoded + ";type=public"));
      EXPECT_TRUE(exported.ok()) << exported.output;
      return pem;
    }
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
  EXPECT_TRUE(tool_listing::listsValue(slots.output, "serial num", serial)) << slots.output;
  EXPECT_NE(slots.output.find("Brelvane Scanworks"), std::string::npos);
  RunResult tokenSlots = tool("--list-token-slots");
  ASSERT_TRUE(tokenSlots.ok()) << tokenSlots.output;
  EXPECT_TRUE(tool_listing::listsValue(tokenSlots.output, "serial num", serial)) << tokenSlots.output;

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
  const std::string rsaPem = readPublicKey(rsaId, KeyFamily::Rsa), ecPem = readPublicKey(ecId, KeyFamily::Ec);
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
  writeFile(file("digestinfo"), prefix + readWholeFile(file("hash")));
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

// A value for an OpenSSL configuration file that OpenSSL reads back unchanged: a quote would open a
// quoted part, `$` a variable and `#` a comment, so each (and the escape itself) is escaped.
std::string opensslConfigValue(const std::string& text) {
  std::string value;
  for (char c : text) {
    if (std::string("\\'\"$#").find(c) != std::string::npos) value += '\\';
    value += c;
  }
  return value;
}

// A host that makes OpenSSL's pkcs11 engine the default for every algorithm (`openssl -engine`, or
// a program's own ENGINE_set_default before C_Login) still logs in and signs with both keys: the
// core's session key agreement and its checks never run through the engine.
TEST_P(ClientTest, EngineDefaultForEveryAlgorithm) {
  const std::string config = file("openssl.cnf");
  writeFile(config,
            "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n[pkcs11]\n"
            "engine_id = pkcs11\nMODULE_PATH = " + opensslConfigValue(VELQOR_PKCS11_MODULE_PATH) + "\n");
  writeFile(file("data"), std::string(800, 'o'));
  ASSERT_TRUE(run("openssl dgst -sha256 -binary -out " + file("hash") + " " + file("data")).ok());
  struct Signer {
    std::string id;
    KeyFamily family;
    const char* pkeyutlOptions;
  };
  for (const Signer& key : {Signer{rsaId, KeyFamily::Rsa, "-pkeyopt digest:sha256 "}, Signer{ecId, KeyFamily::Ec, ""}}) {
    const std::string pem = readPublicKey(key.id, key.family);
    const std::string uri =
        "pkcs11:serial=" + serial + ";id=" + percentEncoded(key.id) + ";type=private;pin-value=12345678";
    const std::string viaOpenssl = file(key.id + ".pkeyutl.sig"), viaProgram = file(key.id + ".program.sig");
    RunResult signing = run("OPENSSL_CONF=" + shellQuoted(config) +
                            " openssl pkeyutl -engine pkcs11 -sign -keyform engine -inkey " + shellQuoted(uri) + " " +
                            key.pkeyutlOptions + "-in " + file("hash") + " -out " + viaOpenssl);
    ASSERT_TRUE(signing.ok()) << key.id << ": " << signing.output;
    RunResult check = run("openssl dgst -sha256 -verify " + pem + " -signature " + viaOpenssl + " " + file("data"));
    EXPECT_TRUE(check.ok()) << key.id << ": " << check.output;

    signing = run(shellQuoted(VELQOR_ENGINE_SIGN_PROGRAM) + " --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) +
                  " --default-for-all " + shellQuoted(uri) + " " + file("data") + " " + viaProgram);
    ASSERT_TRUE(signing.ok()) << key.id << ": " << signing.output;
    check = run("openssl dgst -sha256 -verify " + pem + " -signature " + viaProgram + " " + file("data"));
    EXPECT_TRUE(check.ok()) << key.id << ": " << check.output;
  }
}

TEST_P(ClientTest, ForkedChildInitialises) {
  // A child's slot list once disagreed with its own size query; many runs in a row catch that.
  const std::string command = "pkcs11-tool --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " " + slotOption() +
                              "--test-fork";
  for (int runNumber = 1; runNumber <= 50; ++runNumber) {
    RunResult fork = run(command);
    ASSERT_TRUE(fork.ok()) << "run " << runNumber << ": " << fork.output;
  }
}

// A process that signs, forks a child that initialises the module and signs, and signs again
// after the child is gone: neither uses the other's connection to the token.
TEST_P(ClientTest, ParentAndForkedChildBothSign) {
  if (GetParam().name != "pcscd") GTEST_SKIP() << "the forked child's token connection over pcscd";
  const std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  const tests::Bytes digestInfo = [&prefix] {
    tests::Bytes bytes(prefix.begin(), prefix.end());
    bytes.resize(bytes.size() + 32, 0x5A);
    return bytes;
  }();
  const tests::Bytes keyId = test_hex::fromHex(rsaId);
  pkcs11_direct::DirectModule module(VELQOR_PKCS11_MODULE_PATH);
  ASSERT_TRUE(module.openSession(serial, "12345678"));
  const CK_OBJECT_HANDLE key = module.find(CKO_PRIVATE_KEY, keyId);
  ASSERT_NE(key, 0u);
  ASSERT_EQ(module.sign(key, digestInfo).size(), 256u);

  const pid_t child = tests::forkDyingWithParent();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The module starts uninitialised in the child; its exit status tells the parent.
    pkcs11_direct::DirectModule own(VELQOR_PKCS11_MODULE_PATH);
    const bool signedThere = own.openSession(serial, "12345678") &&
                             own.sign(own.find(CKO_PRIVATE_KEY, keyId), digestInfo).size() == 256u;
    ::_exit(signedThere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not sign";
  EXPECT_EQ(module.sign(key, digestInfo).size(), 256u) << "the parent's connection did not survive the child";
}

TEST_P(ClientTest, P11toolWithPkcs11Uris) {
  const std::string provider = "p11tool --provider " + shellQuoted(VELQOR_PKCS11_MODULE_PATH);
  RunResult tokens = run(provider + " --list-tokens");
  ASSERT_TRUE(tokens.ok()) << tokens.output;
  const std::string uri = "pkcs11:manufacturer=Brelvane%20Scanworks;serial=" + serial;
  EXPECT_TRUE(tool_listing::uriNames(tokens.output, "serial", serial)) << tokens.output;
  ::setenv("GNUTLS_PIN", "12345678", 1);
  RunResult privateKeys = run(provider + " --login --list-privkeys " + shellQuoted(uri));
  ASSERT_TRUE(privateKeys.ok()) << privateKeys.output;
  EXPECT_NE(privateKeys.output.find("Private key (RSA-2048)"), std::string::npos) << privateKeys.output;
  EXPECT_NE(privateKeys.output.find("Private key (EC/ECDSA-SECP256R1)"), std::string::npos);
  RunResult all = run(provider + " --login --list-all " + shellQuoted(uri));
  ASSERT_TRUE(all.ok()) << all.output;
  EXPECT_NE(all.output.find("type=public"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find("type=private"), std::string::npos) << all.output;
  for (const std::string& id : {rsaId, ecId}) {
    RunResult signing = run(provider + " --login --test-sign " + shellQuoted(uri + ";id=" + percentEncoded(id)));
    EXPECT_TRUE(signing.ok()) << signing.output;
    EXPECT_NE(signing.output.find("Verifying against public key in the token... ok"), std::string::npos)
        << signing.output;
  }
}

// pkcs11-tool's own self-test, against the expected transcript: its signature block reads "not
// implemented" because no mechanism claims CKF_HW; with --allow-sw every mechanism signs.
TEST_P(ClientTest, SelfTestTranscript) {
  RunResult test = loggedIn("--test");
  EXPECT_TRUE(test.ok()) << test.output;
  EXPECT_EQ(selfTestTranscript(test.output), readWholeFile(VELQOR_PKCS11_TEST_DATA "/selftest.txt"));
  RunResult software = loggedIn("--test --allow-sw");
  EXPECT_TRUE(software.ok()) << software.output;
  EXPECT_NE(software.output.find("No errors"), std::string::npos) << software.output;
  EXPECT_NE(software.output.find("all 4 signature functions seem to work"), std::string::npos) << software.output;
  for (const char* mechanism : {"    RSA-PKCS", "SHA1-RSA-PKCS", "SHA256-RSA-PKCS"})
    EXPECT_NE(software.output.find(std::string(mechanism) + ": OK"), std::string::npos) << software.output;
}

TEST_P(ClientTest, DigestsRandomAndDecryption) {
  writeFile(file("data"), std::string(3000, 'd'));
  for (const std::string name : {"SHA-1", "SHA256", "SHA384", "SHA512"}) {
    const std::string ours = file("hash-" + name);
    RunResult hashed = loggedIn("--hash -m " + name + " -i " + file("data") + " -o " + ours);
    ASSERT_TRUE(hashed.ok()) << hashed.output;
    const std::string openssl = name == "SHA-1" ? "sha1" : "sha" + name.substr(3);
    RunResult expected = run("openssl dgst -" + openssl + " -binary -out " + file("expected") + " " + file("data"));
    ASSERT_TRUE(expected.ok()) << expected.output;
    EXPECT_EQ(readWholeFile(ours), readWholeFile(file("expected"))) << name;
  }
  RunResult random = tool("--generate-random 32 -o " + file("random"));
  ASSERT_TRUE(random.ok()) << random.output;
  EXPECT_EQ(readWholeFile(file("random")).size(), 32u);

  const std::string rsaPem = readPublicKey(rsaId, KeyFamily::Rsa);
  writeFile(file("message"), "a session key to unwrap");
  RunResult encrypted = run("openssl pkeyutl -encrypt -pubin -inkey " + rsaPem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                            file("message") + " -out " + file("cipher"));
  ASSERT_TRUE(encrypted.ok()) << encrypted.output;
  RunResult decrypted =
      loggedIn("--decrypt -m RSA-PKCS --id " + rsaId + " -i " + file("cipher") + " -o " + file("plain"));
  ASSERT_TRUE(decrypted.ok()) << decrypted.output;
  EXPECT_EQ(readWholeFile(file("plain")), "a session key to unwrap");
}

TEST_P(ClientTest, KeyPairsGeneratedOnTheToken) {
  struct Generated {
    const char* keyType;
    KeyFamily family;
    const char* id;
    const char* listed;
    const char* mechanism;
    const char* digest;
  };
  const Generated keys[] = {
      {"rsa:2048", KeyFamily::Rsa, "c1", "Public Key Object; RSA 2048 bits", "SHA256-RSA-PKCS", "sha256"},
      {"EC:prime256v1", KeyFamily::Ec, "c2", "EC_PARAMS:  06082a8648ce3d030107", "ECDSA-SHA256", "sha256"},
      {"EC:secp384r1", KeyFamily::Ec, "c3", "EC_PARAMS:  06052b81040022", "ECDSA-SHA384", "sha384"},
  };
  writeFile(file("data"), std::string(900, 'g'));
  for (const Generated& key : keys) {
    RunResult made = loggedIn(std::string("--keypairgen --key-type ") + key.keyType + " --id " + key.id +
                              " --label generated-" + key.id);
    ASSERT_TRUE(made.ok()) << made.output;
    RunResult listed = loggedIn(std::string("--list-objects --type pubkey --id ") + key.id);
    EXPECT_NE(listed.output.find(key.listed), std::string::npos) << listed.output;
    const std::string pem = readPublicKey(key.id, key.family), signature = file(std::string(key.id) + ".sig");
    RunResult signing = loggedIn(std::string("--sign --signature-format openssl -m ") + key.mechanism + " --id " +
                                 key.id + " -i " + file("data") + " -o " + signature);
    ASSERT_TRUE(signing.ok()) << signing.output;
    RunResult check = run(std::string("openssl dgst -") + key.digest + " -verify " + pem + " -signature " + signature +
                          " " + file("data"));
    EXPECT_TRUE(check.ok()) << key.keyType << ": " << check.output;
  }
  RunResult p384 = loggedIn("--list-objects --type pubkey --id c3");
  EXPECT_NE(p384.output.find("EC_POINT:   046104"), std::string::npos) << p384.output;
  RunResult refused = loggedIn("--keypairgen --key-type rsa:1536 --id c4");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.output.find("CKR_MECHANISM_INVALID"), std::string::npos) << refused.output;
}

// A certificate whose issuing CA and root lie in the CA folder reaches the token with both, root
// first; an RSA private key written by its components decrypts what its public half encrypted,
// through C_Encrypt called directly and through openssl.
TEST_P(ClientTest, ImportedChainAndKey) {
  const std::string folder = home().path() + "/VelqorDSC/Certificates";
  std::filesystem::create_directories(folder);
  tests::CertificateChain chain = tests::makeChain(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256);
  writeFile(folder + "/root.PEM", chain.root.pem());
  writeFile(folder + "/issuing.crt", chain.intermediate.pem());
  const tests::Bytes leafDer = chain.leaf.der();
  writeFile(file("leaf.der"), std::string(leafDer.begin(), leafDer.end()));
  RunResult written = loggedIn("--write-object " + file("leaf.der") + " --type cert --id d1 --label imported-leaf");
  ASSERT_TRUE(written.ok()) << written.output;
  RunResult certificates = tool("--list-objects --type cert");
  const size_t root = certificates.output.find(commonNameOf(chain.root));
  const size_t issuing = certificates.output.find(commonNameOf(chain.intermediate));
  const size_t leaf = certificates.output.find("imported-leaf");
  ASSERT_NE(root, std::string::npos) << certificates.output;
  ASSERT_NE(issuing, std::string::npos) << certificates.output;
  ASSERT_NE(leaf, std::string::npos) << certificates.output;
  EXPECT_LT(root, issuing);
  EXPECT_LT(issuing, leaf);

  const tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa2048);
  const tests::Bytes keyDer = key.privateKeyDer();
  writeFile(file("key.der"), std::string(keyDer.begin(), keyDer.end()));
  written = loggedIn("--write-object " + file("key.der") + " --type privkey --id d2 --label imported-key");
  ASSERT_TRUE(written.ok()) << written.output;
  RunResult keys = loggedIn("--list-objects --type privkey --id d2");
  EXPECT_NE(keys.output.find("imported-key"), std::string::npos) << keys.output;
  EXPECT_NE(keys.output.find("decrypt"), std::string::npos) << keys.output;

  pkcs11_direct::DirectModule module(VELQOR_PKCS11_MODULE_PATH);
  ASSERT_TRUE(module.openSession(serial, "12345678"));
  const CK_OBJECT_HANDLE publicKey = module.find(CKO_PUBLIC_KEY, {0xd2});
  const CK_OBJECT_HANDLE privateKey = module.find(CKO_PRIVATE_KEY, {0xd2});
  ASSERT_NE(publicKey, 0u);
  ASSERT_NE(privateKey, 0u);
  const tests::Bytes message = {'w', 'r', 'a', 'p', 'p', 'e', 'd'};
  const tests::Bytes cipher = module.encrypt(publicKey, message);
  ASSERT_EQ(cipher.size(), 256u);
  EXPECT_EQ(module.decrypt(privateKey, cipher), message);
  writeFile(file("direct.cipher"), std::string(cipher.begin(), cipher.end()));
  RunResult opened = run("openssl pkeyutl -decrypt -keyform DER -inkey " + file("key.der") + " -in " +
                         file("direct.cipher") + " -out " + file("direct.plain"));
  ASSERT_TRUE(opened.ok()) << opened.output;
  EXPECT_EQ(readWholeFile(file("direct.plain")), "wrapped");
}

// `cmake --install` into a staging folder (with the machine's lock folder's tmpfiles.d entry), its
// p11-kit module file in a private HOME: p11-kit, p11tool and OpenSSL's pkcs11 engine find the
// module with no module option. Runs after the key generation above, whose keys the engine signs
// with.
TEST_P(ClientTest, InstalledModuleFoundWithoutOptions) {
  if (GetParam().name == "pcscd") GTEST_SKIP() << "the installation is the same for both transports";
  const std::string stage = work.path() + "/stage", prefix = "/opt/velqor-test";
  RunResult installed = run("DESTDIR=" + stage + " " + shellQuoted(VELQOR_CMAKE_COMMAND) + " --install " +
                            shellQuoted(VELQOR_BINARY_DIR) + " --prefix " + prefix);
  ASSERT_TRUE(installed.ok()) << installed.output;
  const std::string moduleFile = stage + VELQOR_P11KIT_MODULE_CONFIGS "/velqor-pkcs11.module";
  const std::string modulePath = prefix + "/lib/libVelqorPKCS11Driver.so";
  EXPECT_NE(readWholeFile(moduleFile).find("module: " + modulePath + "\n"), std::string::npos) << readWholeFile(moduleFile);
  ASSERT_TRUE(std::filesystem::exists(stage + modulePath));
  ASSERT_TRUE(std::filesystem::exists(stage + prefix + "/lib/libVelqorDSCLibrary.so"));
  // The machine's lock folder is made at each boot, as a package's folder under /run is.
  const std::string tmpfiles = readWholeFile(stage + prefix + "/lib/tmpfiles.d/velqor.conf");
  EXPECT_NE(tmpfiles.find("\nd /run/velqor 0755 root root"), std::string::npos) << tmpfiles;
  EXPECT_NE(tmpfiles.find("\nf /run/velqor/Global_Velqor_SharedDLL_Critical_Lock 0666 root root"), std::string::npos)
      << tmpfiles;

  // The staged tree stands for the installed one: the module file is placed as installed, with
  // the staging folder in front of the module's path.
  const std::string userHome = work.path() + "/home";
  std::filesystem::create_directories(userHome + "/.config/pkcs11/modules");
  writeFile(userHome + "/.config/pkcs11/modules/velqor-pkcs11.module", "module: " + stage + modulePath + "\n");
  // p11-kit reads no user configuration in a program run as root: the clients run under another
  // user id in a user namespace, which keeps root's access to the test's files.
  const std::string asUser = "unshare --user --map-user=1000 --map-group=1000 ";
  if (!run(asUser + "true").ok()) GTEST_SKIP() << "no user namespace here to run p11-kit as a user";
  const std::string environment = "HOME=" + shellQuoted(userHome) + " GNUTLS_PIN=12345678 " + asUser;
  RunResult modules = run(environment + "p11-kit list-modules");
  EXPECT_NE(modules.output.find("velqor-pkcs11"), std::string::npos) << modules.output;
  EXPECT_TRUE(tool_listing::listsValue(modules.output, "serial-number", serial)) << modules.output;
  // With the sanitizer runtime preloaded p11tool lists the tokens, then hangs at exit in libc's
  // locale lock while p11-kit's modules unload (also with this module absent): bounded here.
  RunResult tokens = run(environment + "timeout 10 p11tool --list-tokens");
  EXPECT_TRUE(tool_listing::uriNames(tokens.output, "serial", serial)) << tokens.output;

  // OpenSSL's pkcs11 engine signs with the keys generated above (RSA and EC); openssl checks.
  writeFile(file("data"), std::string(600, 'e'));
  for (const auto& [id, family] : {std::pair{"c1", KeyFamily::Rsa}, std::pair{"c2", KeyFamily::Ec}}) {
    const std::string pem = readPublicKey(id, family), signature = file(std::string(id) + ".engine.sig");
    const std::string uri = "pkcs11:serial=" + serial + ";id=%" + id + ";type=private?pin-value=12345678";
    RunResult signing =
        run(environment + shellQuoted(VELQOR_ENGINE_SIGN_PROGRAM) + " " + shellQuoted(uri) + " " + file("data") + " " + signature);
    ASSERT_TRUE(signing.ok()) << id << ": " << signing.output;
    RunResult check = run("openssl dgst -sha256 -verify " + pem + " -signature " + signature + " " + file("data"));
    EXPECT_TRUE(check.ok()) << id << ": " << check.output;
  }
}

// A client that keeps handles (a session pool, NSS) reaches the same key after a relabel, after the
// searches that make the core read and number its lists anew, and after another key's deletion;
// the deleted key's handles name nothing. Three key pairs without certificates.
TEST_P(ClientTest, KeptHandlesOutliveRelabelSearchAndDeletion) {
  pkcs11_direct::DirectModule module(VELQOR_PKCS11_MODULE_PATH);
  ASSERT_TRUE(module.openSession(serial, "12345678"));
  struct Kept {
    tests::Bytes id;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  };
  std::vector<Kept> kept = {{{0xe1}}, {{0xe2}}, {{0xe3}}};
  for (Kept& key : kept) ASSERT_EQ(module.generateEcKeyPair(key.id, key.publicKey, key.privateKey), CKR_OK);
  ASSERT_EQ(module.setLabel(kept[0].privateKey, "relabelled"), CKR_OK);
  EXPECT_FALSE(module.findAll().empty());
  ASSERT_EQ(module.destroy(kept[1].privateKey), CKR_OK);
  EXPECT_FALSE(module.findAll().empty());
  for (size_t i = 0; i < kept.size(); ++i) {
    const bool destroyed = i == 1;
    for (CK_OBJECT_HANDLE handle : {kept[i].publicKey, kept[i].privateKey}) {
      tests::Bytes id;
      EXPECT_EQ(module.attribute(handle, CKA_ID, id), destroyed ? CKR_OBJECT_HANDLE_INVALID : CKR_OK) << handle;
      if (!destroyed) {
        EXPECT_EQ(id, kept[i].id) << handle;
      }
    }
  }
  tests::Bytes label;
  EXPECT_EQ(module.attribute(kept[0].publicKey, CKA_LABEL, label), CKR_OK);
  EXPECT_EQ(std::string(label.begin(), label.end()), "relabelled");
  for (size_t i : {0, 2}) EXPECT_EQ(module.destroy(kept[i].privateKey), CKR_OK);
}

// The same steps through pkcs11-tool, one run each: a new id, a deletion, and nothing to warn about.
TEST_P(ClientTest, SetIdAndDeleteThroughPkcs11Tool) {
  for (const char* id : {"f1", "f2", "f3"}) {
    RunResult made = loggedIn(std::string("--keypairgen --key-type EC:prime256v1 --id ") + id + " --label kept-" + id);
    ASSERT_TRUE(made.ok()) << made.output;
  }
  RunResult steps[] = {
      loggedIn("--set-id f4 --type privkey --id f1"),
      loggedIn("--delete-object --type privkey --id f2"),
  };
  for (const RunResult& step : steps) {
    EXPECT_TRUE(step.ok()) << step.output;
    std::string lower = step.output;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("warning"), std::string::npos) << step.output;
    EXPECT_EQ(lower.find("error"), std::string::npos) << step.output;
  }
  RunResult listed = loggedIn("--list-objects");
  // Whole ids: the token's own keys have random ids, which may begin with these.
  struct Expected {
    const char* field;
    const char* value;
    bool present;
  } expected[] = {{"ID", "f4", true}, {"ID", "f3", true}, {"ID", "f2", false}, {"ID", "f1", false},
                  {"label", "kept-f1", true}};
  for (const Expected& e : expected)
    EXPECT_EQ(tool_listing::listsValue(listed.output, e.field, e.value), e.present)
        << e.field << " " << e.value << "\n" << listed.output;
  for (const char* id : {"f4", "f3"}) EXPECT_TRUE(loggedIn(std::string("--delete-object --type privkey --id ") + id).ok());
}

#if defined(VELQOR_CLIENT_TRANSPORT_HID)
// The install (as root, under umask 077) makes the machine's lock folder and files as its tmpfiles.d
// entry makes them, gives the folder its mode whatever it finds, and never changes a file it finds:
// one that is not a plain file of root's with mode 0666, or has another link, is said in one line,
// and so is a folder that is a link. It says that programs with an earlier build loaded must be
// restarted. In a mount namespace of its own, whose /run and p11-kit module folder are its own.
TEST(Install, MakesTheMachinesLockFolderAndFilesAndChangesNoFileItFinds) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install of the machine's folder is root's";
  if (!run("unshare --mount --propagation private true").ok()) GTEST_SKIP() << "no mount namespace here";
  const std::string lock = "Global_Velqor_SharedDLL_Critical_Lock 666 root 1\n";
  struct Before {
    const char* name;
    const char* make;  // shell words run in the namespace's /run
    std::string after;
  } const befores[] = {
      {"missing", "true", "restart said\n0 left\n. 755 root\n" + lock + "Global_VelqorKey_SerialRead 666 root 1\n"},
      {"folder 0700, file 0600",
       "mkdir -m 0700 /run/velqor && touch /run/velqor/Global_VelqorKey_SerialRead && "
       "chmod 0600 /run/velqor/Global_VelqorKey_SerialRead",
       "restart said\n1 left\n. 755 root\n" + lock + "Global_VelqorKey_SerialRead 600 root 1\n"},
      {"file 0644, the other missing",
       "mkdir -m 0755 /run/velqor && touch /run/velqor/Global_VelqorKey_SerialRead && "
       "chmod 0644 /run/velqor/Global_VelqorKey_SerialRead",
       "restart said\n1 left\n. 755 root\n" + lock + "Global_VelqorKey_SerialRead 644 root 1\n"},
      {"folder 0777, a file 0600 with another link",
       "mkdir -m 0777 /run/velqor && touch /run/elsewhere && chmod 0600 /run/elsewhere && "
       "ln /run/elsewhere /run/velqor/Global_VelqorKey_SerialRead",
       "restart said\n1 left\n. 755 root\n" + lock + "Global_VelqorKey_SerialRead 600 root 2\n"},
      {"a file 0666 that a user linked elsewhere",
       "mkdir -m 0755 /run/velqor && touch /run/velqor/Global_VelqorKey_SerialRead && "
       "chmod 0666 /run/velqor/Global_VelqorKey_SerialRead && ln /run/velqor/Global_VelqorKey_SerialRead /run/mine",
       "restart said\n1 left\n. 755 root\n" + lock + "Global_VelqorKey_SerialRead 666 root 2\n"},
      {"the folder a link", "mkdir -m 0777 /run/elsewhere && ln -s elsewhere /run/velqor",
       "restart said\n1 left\n. 777 root\n"},
  };
  tests::TempFolder prefix;
  for (const Before& before : befores) {
    const std::string script = "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs " +
                               shellQuoted(VELQOR_P11KIT_MODULE_CONFIGS) + " && " + before.make + " && umask 077 && " +
                               shellQuoted(VELQOR_CMAKE_COMMAND) + " --install " + shellQuoted(VELQOR_BINARY_DIR) +
                               " --prefix " + shellQuoted(prefix.path()) + " > /run/said && " +
                               "{ grep -q 'earlier build of the library loaded.*restarted' /run/said && " +
                               "echo 'restart said'; echo \"$(grep -c 'Left as it is' /run/said) left\"; " +
                               "cd /run/velqor && stat -c '%n %a %U' . && " +
                               "stat -c '%n %a %U %h' Global_Velqor_SharedDLL_Critical_Lock " +
                               "Global_VelqorKey_SerialRead 2>/dev/null; true; }";
    const RunResult installed = run("unshare --mount --propagation private sh -c " + shellQuoted(script));
    EXPECT_EQ(installed.output, before.after) << before.name;
  }
}
#endif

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
                                                     "door=vpcd," + testbed::portOption(testbed::kNamedReader, 0) +
                                                         ",serial=" + testbed::serialInName(testbed::kNamedReader) +
                                                         ",product=49,firmware=1.5.0,keys=rsa-2048+ec-p256",
                                                     testbed::serialInName(testbed::kNamedReader)}));
#endif
