// The window's services without a window: the version answer, the browser address, certificate
// import on the scripted core, provisioning's key material and retry rule, printing lines and export.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "manager/CertificateExport.h"
#include "manager/CertificateImport.h"
#include "manager/CertificateViewerDialog.h"
#include "manager/DeviceEvents.h"
#include "manager/PrintService.h"
#include "manager/Provisioning.h"
#include "manager/TimeReset.h"
#include "manager/VersionCheck.h"
#include "platform/open_url/OpenUrl.h"
#include "tests/manager/services/CertificateFiles.h"
#include "tests/manager/support/ScriptedCoreApi.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

using namespace manager;
using manager_tests::ScriptedCoreApi;

namespace {

// ---- Version answers ----

struct VersionCase {
  // One row of the table: a name for the failure trace, the HTTP status and body handed to
  // evaluateVersionAnswer, the expected update flag, and the expected error text, which is empty
  // when there is none.
  const char* name;
  int status;
  const char* body;
  bool update;
  const char* error;
};

TEST(VersionAnswer, TableOfAnswers) {
  const VersionCase cases[] = {
      {"newer", 200, R"({"version":"5.0.0.0","url":"https://dl.example/v5"})", true, ""},
      {"numeric parts", 200, R"({"version":"4.0.10.0","url":"https://dl.example/v4"})", true, ""},
      {"equal", 200, R"({"version":"4.0.2.1","url":"https://dl.example/v4"})", false, ""},
      {"older", 200, R"({"version":"4.0.1.9","url":"https://dl.example/v4"})", false, ""},
      {"no url", 200, R"({"version":"5.0"})", false, ""},
      {"empty url", 200, R"({"version":"5.0","url":""})", false, ""},
      {"no version", 200, R"({"url":"https://dl.example"})", false, ""},
      {"empty body", 200, "", false, "Invalid server response"},
      {"garbage", 200, "<html>oops", false, "Invalid server response"},
      {"array", 200, "[]", false, "Invalid server response"},
      {"number version", 200, R"({"version":5,"url":"https://dl.example"})", false, "Invalid server response"},
      {"server error", 500, R"({"version":"5.0.0.0","url":"https://dl.example"})", false,
       "Unable to connect to server"},
      {"no answer", 0, "", false, "Unable to connect to server"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The status and body are passed as one HttpAnswer, the same shape the fetch callback returns
    // in the tests below.
    VersionCheckResult result = evaluateVersionAnswer({c.status, c.body});
    EXPECT_EQ(result.updateAvailable, c.update);
    EXPECT_EQ(result.error, c.error);
    if (c.update) {
      EXPECT_EQ(result.currentVersion, "4.0.2.1");
      EXPECT_FALSE(result.latestVersion.empty());
      EXPECT_FALSE(result.downloadUrl.empty());
    } else {
      // When nothing is offered, the address and latest version are cleared even if the body
      // carried them, as in the "equal" and "older" rows.
      EXPECT_TRUE(result.downloadUrl.empty());
      EXPECT_TRUE(result.latestVersion.empty());
    }
  }
}

// An empty service base is treated as no connection before any request is made; the callback would
// record being called.
TEST(VersionAnswer, UnsetServiceIsNoConnectionAndAsksNothing) {
  bool asked = false;
  // The lambda stands in for the HTTP fetch: it receives the full request address and returns the
  // status and body.
  VersionCheckResult result = checkVersion("", [&](const std::string&) {
    asked = true;
    return HttpAnswer{200, "{}"};
  });
  EXPECT_FALSE(asked);
  EXPECT_EQ(result.error, "Unable to connect to server");
}

// The query path is appended to the base after a single slash; the base here has no trailing
// slash.
TEST(VersionAnswer, RequestGoesToTheQueryBelowTheBase) {
  std::string asked;
  checkVersion("https://updates.example/service", [&](const std::string& url) {
    asked = url;
    // The empty answer is ignored; only the requested address matters here.
    return HttpAnswer{};
  });
  EXPECT_EQ(asked, "https://updates.example/service/getVersionInfo?appName=VelqorDSCTokenManager");
}

// The download address comes from the network: only https (as the browser would be given it), or
// the service's own scheme, host and port, is offered (and so opened); anything else is logged and
// counts as an invalid answer.
TEST(VersionAnswer, OnlyAnHttpsOrTheServicesOwnDownloadAddressIsOffered) {
  struct Case {
    const char* base;
    const char* url;
    bool offered;
  };
  const Case cases[] = {
      {"https://updates.example/service", "https://dl.example/v5", true},
      {"https://updates.example/service", "HTTPS://DL.EXAMPLE/v5", true},
      {"https://updates.example/service", "http://dl.example/v5", false},
      {"https://updates.example/service", "http://updates.example/v5", false},
      {"http://updates.example:8080/service", "http://updates.example:8080/download/v5", true},
      {"http://updates.example:8080/service", "http://updates.example/download/v5", false},
      {"http://updates.example/service", "http://updates.example.evil/v5", false},
      {"http://updates.example/service", "http://updates.example@evil.example/v5", false},
      {"https://updates.example/service", "https://", false},
      {"https://updates.example/service", "dl.example/v5", true},  // the browser gets it as https
      {"http://updates.example/service", "http://updates.example/v5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.url);
    // The capture is made per row, so the refusal check below sees only that row's log lines.
    tests::LogCapture log;
    // The url is spliced into the JSON text as is; none of the rows contain a quote, so the body
    // stays valid JSON.
    const std::string body = std::string(R"({"version":"5.0.0.0","url":")") + c.url + R"("})";
    VersionCheckResult result = checkVersion(c.base, [&](const std::string&) { return HttpAnswer{200, body}; });
    EXPECT_EQ(result.updateAvailable, c.offered);
    // The offered address is the one in the answer, not the https-prefixed form; "dl.example/v5"
    // comes back unchanged.
    EXPECT_EQ(result.downloadUrl, c.offered ? c.url : "");
    EXPECT_EQ(result.error, c.offered ? "" : "Invalid server response");
    // The refusal line is logged exactly when the address is refused, and never for an accepted
    // one.
    EXPECT_EQ(log.contains("Version check: download address refused"), !c.offered);
  }
}

// The claim holds for the whole process: only the first call wins. This test therefore expects
// that nothing earlier in the same test binary has claimed it.
TEST(VersionAnswer, AutomaticCheckIsClaimedOncePerProcess) {
  EXPECT_TRUE(claimAutomaticVersionCheck());
  EXPECT_FALSE(claimAutomaticVersionCheck());
  EXPECT_FALSE(claimAutomaticVersionCheck());
}

// ---- Settings and the browser ----

TEST(ServiceSettings, TimeResetPageFromTheSettingOrALogLine) {
  // With no setting, the address is empty and a log line names the missing TimeResetPageBase
  // value.
  tests::LogCapture log;
  EXPECT_EQ(timeResetUrl(), "");
  EXPECT_TRUE(log.contains("TimeResetPageBase"));
  // The capture's machine values are given in registry-export text, a dword and a string here; the
  // base takes effect without a restart.
  log.setMachineValues("\"logLevel\"=dword:00000003\n\"TimeResetPageBase\"=\"https://prov.example\"\n");
  // A fixed page path is appended to the configured base after one slash.
  EXPECT_EQ(timeResetUrl(), "https://prov.example/gui/velqor-gui/provisionproject/ResetTime.html");
}

TEST(OpenUrl, SchemeRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example/x", "https://a.example/x"},
      {"http://a.example", "http://a.example"},
      {"a.example/download", "https://a.example/download"},
      {"file:///etc/passwd", "https://file:///etc/passwd"},
      {"--help", "https://--help"},
      {"HTTPS://A.EXAMPLE", "https://HTTPS://A.EXAMPLE"},
  };
  // The input is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(platform::webAddress(c.first), c.second) << c.first;
}

// A shell script records, for each start, whether descriptor 77 was open in the child, and then
// its argument count and first argument.
TEST(OpenUrl, StartsTheNamedProgramWithTheAddressAsOneArgument) {
  tests::TempFolder folder;
  std::string stub = folder.path() + "/browser", record = folder.path() + "/opened";
  // The script appends "inherited" before its main line only when /proc shows descriptor 77 open
  // in its own process.
  std::ofstream(stub) << "#!/bin/sh\n[ -e /proc/$$/fd/77 ] && echo inherited >> '" << record << "'\n"
                      << "printf '%s|%s\\n' \"$#\" \"$1\" >> '" << record << "'\n";
  // Descriptor 77 is a duplicate of stderr without close-on-exec. If openUrl let extra descriptors
  // through to the started program, the record would gain an "inherited" line.
  int inheritable = ::dup2(STDERR_FILENO, 77);  // without close-on-exec
  ::chmod(stub.c_str(), 0700);
  ::setenv("VELQOR_OPEN_URL_COMMAND", stub.c_str(), 1);
  // The space, semicolon and $(...) test that the address reaches the program as a single argument
  // and is never run through a shell.
  EXPECT_TRUE(platform::openUrl("dl.example/a b;$(touch x)"));
  // Polls for up to 200 × 10 ms = 2 s, because the program runs on its own and may write after
  // openUrl has returned.
  for (int i = 0; i < 200 && tests::readWholeFile(record).empty(); ++i) usleep(10000);
  EXPECT_EQ(tests::readWholeFile(record), "1|https://dl.example/a b;$(touch x)\n");
  // No file "x" appears in the working folder, so the command substitution was never executed.
  EXPECT_FALSE(std::filesystem::exists("x"));
  ::close(inheritable);
  ::setenv("VELQOR_OPEN_URL_COMMAND", (folder.path() + "/missing").c_str(), 1);
  // A program that cannot be started makes openUrl return false instead of reporting success.
  EXPECT_FALSE(platform::openUrl("https://dl.example"));
  ::unsetenv("VELQOR_OPEN_URL_COMMAND");
}

// ---- Import ----

tests::Bytes bigNumber(EVP_PKEY* key, const char* name) {
  // Reads a named RSA parameter from the key as a BIGNUM. It returns the big-endian bytes, or an
  // empty vector when the key lacks that parameter.
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
  // BN_num_bytes gives the minimal length, so the bytes carry no leading zeros.
  tests::Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, bytes.data());
  // EVP_PKEY_get_bn_param allocated this BIGNUM; freeing it here keeps each call leak-free.
  BN_free(value);
  return bytes;
}

// Builds the RSA key details the scripted core is to return for a PFX file: n, e, d and the first
// prime as hex, the leaf's DER, and any chain certificates in the given order.
KeyDetails pfxDetails(const tests::Certificate& certificate, std::vector<tests::Bytes> chain = {}) {
  KeyDetails details;
  details.isRSA = true;
  EVP_PKEY* key = certificate.key().pkey();
  details.rsa.modulus = tests::toHex(bigNumber(key, OSSL_PKEY_PARAM_RSA_N));
  details.rsa.publicExponent = tests::toHex(bigNumber(key, OSSL_PKEY_PARAM_RSA_E));
  details.rsa.privateExponent = tests::toHex(bigNumber(key, OSSL_PKEY_PARAM_RSA_D));
  details.rsa.prime1 = tests::toHex(bigNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
  details.certificate = certificate.der();
  details.otherCertificates = std::move(chain);
  return details;
}

// Turns every "\n" into "\r\n". A "\r" that is already there is kept, so text that is already CRLF
// would end up with "\r\r\n".
std::string crlfText(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// One call of the install callback: the certificate's DER, its key usage value, and the serial,
// container and provider names it was given.
struct Installed {
  std::vector<uint8_t> der;
  int keyUsage;
  std::string serial, container, provider;
};

// Each test starts with token VK1 connected to the scripted core and initialised. import() sends
// an ImportJob for that token, and the callback records every certificate install and reports
// success.
class ImportTest : public testing::Test {
 protected:
  void SetUp() override {
    manager_tests::ScriptedToken token;
    token.info = manager_tests::tokenInfo("VK1", "TR57KM-DSC", "1.4.6");
    core.connect("VK1", token);
    core.initDevice("VK1", true);
  }
  ImportResult import(const std::string& path, const std::string& filePassword = "") {
    // The job's serial, model and firmware match the token connected in SetUp.
    ImportJob job{"VK1", "1234", path, filePassword, "TR57KM-DSC", "1.4.6"};
    // Returning true tells the import that the install succeeded; the recorded arguments are
    // checked by the tests.
    return importCertificateFile(core, job, [this](const std::vector<uint8_t>& der, int usage, const std::string& serial,
                                                   const std::string& container, const std::string& provider) {
      installed.push_back({der, usage, serial, container, provider});
      return true;
    });
  }
  std::string file(const std::string& name) const { return folder.path() + "/" + name; }

  // The log capture is declared first, so it is built before the core and catches everything
  // logged during the test.
  tests::LogCapture log;
  tests::TempFolder folder;
  ScriptedCoreApi core;
  std::vector<Installed> installed;
};

// The same certificate as raw DER, bare base64 with LF or CRLF line ends, and PEM with CRLF or LF
// must all decode to the identical DER.
TEST_F(ImportTest, EveryEncodingOfOneCertificateImportsTheSameDer) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Alice");
  tests::Bytes der = certificate.der();
  const std::pair<const char*, std::string> files[] = {
      {"der.cer", std::string(der.begin(), der.end())},
      {"base64.cer", certificate.base64(64)},
      {"base64-crlf.cer", crlfText(certificate.base64(64))},
      {"pem-crlf.crt", manager_tests::crlfPem(certificate)},
      {"pem-lf.crt", certificate.pem()},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    manager_tests::writeFile(file(name), bytes);
    // installed accumulates across imports, so it is cleared to check each file on its own.
    installed.clear();
    ImportResult result = import(file(name));
    EXPECT_TRUE(result.success) << result.message;
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].der, certificate.der());
    // A plain certificate is installed with key usage 0.
    EXPECT_EQ(installed[0].keyUsage, 0);
    EXPECT_EQ(installed[0].serial, "VK1");
    // The container name is 32 characters, the same length as the 16 bytes shown in hex in the PFX
    // test.
    EXPECT_EQ(installed[0].container.size(), 32u);
    EXPECT_EQ(installed[0].provider, getCryptoProviderName("TR57KM-DSC", 0));
  }
  // Five successful imports of the same certificate leave a single stored entry, so re-importing a
  // plain certificate neither fails nor duplicates it.
  std::vector<VelqorCertificate> stored = core.storedCertificates("VK1");
  ASSERT_EQ(stored.size(), 1u);  // the same certificate each time
  // Without a matching key pair, the label is the subject and issuer joined by "_".
  EXPECT_STREQ(stored[0].label, "Alice_Alice");
}

TEST_F(ImportTest, RefusalsCarryTheirMessages) {
  // Both certificates share one key, so they differ only in padded DER size: 3072 bytes is the
  // largest accepted and 3073 is refused.
  tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa2048);
  tests::Certificate exact = manager_tests::certificateOfSize(3072, key);
  tests::Certificate over = manager_tests::certificateOfSize(3073, key);
  ASSERT_EQ(exact.der().size(), 3072u);
  ASSERT_EQ(over.der().size(), 3073u);
  manager_tests::writeFile(file("exact.cer"), exact.der());
  manager_tests::writeFile(file("over.cer"), over.der());
  manager_tests::writeFile(file("empty.cer"), std::string());
  // Bytes that pass the raw-DER test but do not parse as a certificate.
  manager_tests::writeFile(file("junk.cer"), std::string("\x30\x03\x02\x01\x01", 5));
  // A PEM header with nothing after it is reported as a format error, not a parse error.
  manager_tests::writeFile(file("one-line.pem"), std::string("-----BEGIN CERTIFICATE-----"));

  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"exact.cer", ""},
      {"over.cer", "Certificate length too long"},
      {"empty.cer", "Invalid certificate"},
      {"missing.cer", "Invalid certificate"},
      {"junk.cer", "Parse certificate failed"},
      {"one-line.pem", "Invalid certificate format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportResult result = import(file(c.name));
    // A success always carries an empty message, so an empty expected text means success.
    EXPECT_EQ(result.success, std::string(c.expected).empty());
    EXPECT_EQ(result.message, c.expected);
  }
  // The size refusal logs the actual length, and an empty file logs its own line.
  EXPECT_TRUE(log.contains("Certificate length too long : 3073"));
  EXPECT_TRUE(log.contains("Read certificate file is empty"));
}

// setResult makes the scripted core's importCertificate return the given code until it is set
// again.
TEST_F(ImportTest, StorageFullAndOtherTokenRefusals) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Bob");
  manager_tests::writeFile(file("bob.cer"), certificate.der());
  // Codes 40 and 242 both produce the storage-full text; any other failure code, 7 here, gets the
  // generic message.
  const std::pair<int, const char*> cases[] = {
      {40, "The certificate storage is full. Please delete unused certificates before proceeding."},
      {242, "The certificate storage is full. Please delete unused certificates before proceeding."},
      {7, "Import certificate into the device failed"},
  };
  for (const auto& [code, message] : cases) {
    core.setResult("importCertificate", code);
    ImportResult result = import(file("bob.cer"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, message) << code;
  }
  // After every refusal the install callback was never called.
  EXPECT_TRUE(installed.empty());  // nothing reaches the store when the token refused
}

// The token holds a key pair whose modulus matches the certificate's key. The imported certificate
// takes that pair's label and object id instead of the subject_issuer label.
TEST_F(ImportTest, CertificateOfAKeyPairTakesItsLabelAndObjectId) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Carol");
  manager_tests::ScriptedToken token;
  token.info = manager_tests::tokenInfo("VK1", "TR57KM-DSC", "1.4.6");
  VelqorKeyPair pair = manager_tests::keyPairRecord(certificate.key().rsaModulus(), 1, 0x11);
  // snprintf is bounded by the label field's size and always terminates it.
  std::snprintf(pair.label, sizeof pair.label, "my key");
  pair.objectId[0] = 0x42;
  pair.objectIdLength = 1;
  token.keyPairs.push_back(pair);
  // Connects again with the token that holds the pair, so the import sees it.
  core.connect("VK1", token);
  core.initDevice("VK1", true);
  manager_tests::writeFile(file("carol.cer"), certificate.der());
  ASSERT_TRUE(import(file("carol.cer")).success);
  std::vector<VelqorCertificate> stored = core.storedCertificates("VK1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_STREQ(stored[0].label, "my key");
  EXPECT_EQ(stored[0].objectIdLength, 1u);
  EXPECT_EQ(stored[0].objectId[0], 0x42);
}

TEST_F(ImportTest, PfxImportsKeyLeafAndChainOnceOnly) {
  tests::CertificateChain chain = tests::makeChain(tests::KeyKind::Rsa2048, tests::KeyKind::Rsa2048);
  // The file's contents are never read. The scripted core keys the PFX details on this path and
  // password.
  std::string path = file("Bundle.P12");  // the suffix counts lower-cased
  manager_tests::writeFile(path, std::string("not read by the scripted core"));
  // The chain is given as intermediate, then root, after the leaf.
  core.addPfxFile(path, "secret", pfxDetails(chain.leaf, {chain.intermediate.der(), chain.root.der()}));

  ImportResult first = import(path, "secret");
  EXPECT_TRUE(first.success) << first.message;
  // One import stores the key pair once and three certificates: the leaf and both chain
  // certificates.
  ASSERT_EQ(core.storedKeyPairs("VK1").size(), 1u);
  EXPECT_EQ(core.storedCertificates("VK1").size(), 3u);
  // The leaf is installed first, then the chain in order.
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed[0].der, chain.leaf.der());
  // The leaf gets 3 when its details have no key usage, and the log says so; the chain
  // certificates get 0.
  EXPECT_EQ(installed[0].keyUsage, 3);  // the scripted details carry no key usage
  EXPECT_EQ(installed[0].container, tests::toHex(std::vector<unsigned char>(16, 0xA0)));
  EXPECT_EQ(installed[1].keyUsage, 0);
  EXPECT_TRUE(log.contains("Certificate does not contain key usage extention"));

  installed.clear();
  // Importing the same PFX again is refused. Nothing is installed and no second key pair is
  // stored.
  ImportResult again = import(path, "secret");
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.message, "Certificate already available");
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(core.storedKeyPairs("VK1").size(), 1u);

  // The file is registered under "secret", so another password yields the PFX parse failure.
  ImportResult wrongPassword = import(path, "wrong");
  EXPECT_EQ(wrongPassword.message, "Parse pfx certificate failed");

  // A storage-full code from the PFX path maps to the same text as from the certificate path.
  core.setResult("importPfx", 40);
  core.addPfxFile(file("other.pfx"), "pw", pfxDetails(tests::makeCertificate(tests::KeyKind::Rsa2048, "Other")));
  EXPECT_EQ(import(file("other.pfx"), "pw").message,
            "The certificate storage is full. Please delete unused certificates before proceeding.");
}

// The label is at most 127 bytes here: 100 'a', "_" and 26 'b' end at byte 127. The two-byte é
// would end at byte 129, so it and the rest are dropped instead of keeping half a character.
TEST(CertificateLabel, CutOnCharacterBoundaryAt128Bytes) {
  CertificateDetails details;
  details.subject = std::string(100, 'a');
  details.issuer = std::string(26, 'b') + "\xC3\xA9" + "tail";  // é straddles byte 128
  std::string label = certificateLabel(details);
  EXPECT_EQ(label.size(), 127u);
  EXPECT_EQ(label, std::string(100, 'a') + "_" + std::string(26, 'b'));
  details.issuer = "CA";
  // A label that fits is never cut.
  EXPECT_EQ(certificateLabel(details), std::string(100, 'a') + "_CA");
}

TEST(CertificateDecoding, FileBytesOnlyAndWhiteSpaceIgnored) {
  std::vector<uint8_t> der;
  std::string message;
  // A base64 text without its terminator in the file: nothing past the bytes is read.
  std::vector<uint8_t> text = {'M', 'I', 'I', 'B'};
  // Four base64 characters decode to 3 bytes.
  ASSERT_TRUE(decodeCertificateFile(text, der, message));
  EXPECT_EQ(der.size(), 3u);
  std::vector<uint8_t> spaced = {'M', 'I', '\r', '\n', 'I', 'B', ' '};
  // CR, LF and space are skipped, so the same four characters still give 3 bytes.
  ASSERT_TRUE(decodeCertificateFile(spaced, der, message));
  EXPECT_EQ(der.size(), 3u);
  std::vector<uint8_t> raw = {0x30, 0x01, 0x00};
  // Bytes starting with 0x30, the DER SEQUENCE tag, are taken as DER and kept unchanged.
  ASSERT_TRUE(decodeCertificateFile(raw, der, message));
  EXPECT_EQ(der, raw);
  // A NUL byte inside base64 text would end decoding there: the text decodes to nothing.
  std::vector<uint8_t> cut = {'M', 'I', 'I', 'B', '\0', 'M', 'I', 'I', 'B'};
  // Only the emptied result is checked; the return value is not part of the rule.
  decodeCertificateFile(cut, der, message);
  EXPECT_TRUE(der.empty());
}

// ---- Provisioning ----

TEST(Provisioning, BlankTokenRule) {
  struct Case {
    const char* serial;
    const char* firmware;
    uint32_t provisioned, changed;
    bool blank;
  } cases[] = {
      {"VK1", "2.0.0", 0, 0, true},  {"VK1", "2.0.0", 1, 0, false}, {"VK1", "2.0.0", 0, 1, false},
      {"VK1", "2.0.1", 0, 0, false}, {"", "2.0.0", 0, 0, false},    {"VK1", "1.4.6", 0, 0, false},
  };
  for (const Case& c : cases) {
    TokenInfo info = manager_tests::tokenInfo(c.serial, "TR57KM-DSC", c.firmware, c.changed);
    info.cardInfoValue = c.provisioned;
    // The fields are streamed into the failure message to identify the row.
    EXPECT_EQ(isBlankToken(info), c.blank) << c.serial << " " << c.firmware << " " << c.provisioned << c.changed;
  }
}

TEST(Provisioning, WhatFollowsASuccess) {
  // An empty TokenInfo counts as a failed read.
  EXPECT_EQ(afterProvision(TokenInfo{}), AfterProvision::ReadFailed);
  TokenInfo info = manager_tests::tokenInfo("VK9", "TR57KM-DSC", "2.0.0", 0, 10);
  // A freshly provisioned token needs a forced password change. Setting infoValue215 or
  // infoValue60 to 1, or userPasswordRetries to 0, each on its own turns this into a normal user
  // login.
  EXPECT_EQ(afterProvision(info), AfterProvision::ForcedPasswordChange);
  info.infoValue215 = 1;
  EXPECT_EQ(afterProvision(info), AfterProvision::UserLogin);
  info.infoValue215 = 0;
  info.infoValue60 = 1;
  EXPECT_EQ(afterProvision(info), AfterProvision::UserLogin);
  info.infoValue60 = 0;
  info.userPasswordRetries = 0;
  EXPECT_EQ(afterProvision(info), AfterProvision::UserLogin);
}

using manager_tests::provisionOutcome;

// Provisioning is tried up to three times, but only after attempts whose third outcome value is 0.
// The partial run and the refused first command have it at 1 and end after one call, even though a
// later scripted outcome would succeed.
TEST(Provisioning, RetriedOnlyWhileNoCommandRan) {
  struct Case {
    const char* name;
    std::vector<P71ProvisionResult> script;
    size_t calls;
    bool success;
  } cases[] = {
      {"third attempt", {provisionOutcome(false, 0, 0, "", "no card"), provisionOutcome(false, 0, 0, "", "no card"),
                          provisionOutcome(true, 90, 0, "VK9")}, 3, true},
      {"never", {provisionOutcome(false, 0, 0, "", "no card")}, 3, false},
      {"partial run", {provisionOutcome(false, 12, 1, "", "Install applet failed"), provisionOutcome(true, 90, 0, "VK9")}, 1, false},
      {"first command refused", {provisionOutcome(false, 0, 1, "", "Authentication failed"), provisionOutcome(true, 90, 0)}, 1, false},
      {"first time", {provisionOutcome(true, 90, 0, "VK9")}, 1, true},
  };
  // One default config serves every row; only the scripted outcomes differ.
  P71ProvisionConfig config;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture log;
    ScriptedCoreApi core;
    core.scriptProvisioning(c.script);
    P71ProvisionResult result = runProvisioning(core, "", true, config);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(core.provisionConfigs().size(), c.calls);
    // Retry lines are numbered against three attempts, and each failure is logged with its attempt
    // number and the core's message.
    if (c.calls == 3) {
      EXPECT_TRUE(log.contains("Provision retry attempt 2/3"));
      EXPECT_TRUE(log.contains("Provision retry attempt 3/3"));
      EXPECT_TRUE(log.contains("Provision attempt 2 failed: no card"));
    } else {
      EXPECT_FALSE(log.contains("Provision retry attempt"));
    }
  }
  ScriptedCoreApi core;
  core.scriptProvisioning({provisionOutcome(true, 1, 0)});
  // A given serial is passed through to the core's provisionDevice call.
  runProvisioning(core, "VK7", false, config);
  EXPECT_EQ(core.calls().back(), "provisionDevice(VK7)");
}

class KeyFileTest : public testing::Test {
 protected:
  // The old file is removed first, so the file is created anew and the chmod sets exactly the
  // wanted mode.
  std::string keyFile(const std::vector<uint8_t>& bytes, mode_t mode = 0600) {
    std::string path = folder.path() + "/keys.bin";
    std::filesystem::remove(path);
    manager_tests::writeFile(path, bytes);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Builds 192 bytes counting 0 to 191 and copies the given PACE data over offsets 80 onward, so
  // the file differs only there.
  static std::vector<uint8_t> material(const std::vector<uint8_t>& pace) {
    std::vector<uint8_t> bytes(192);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    std::copy(pace.begin(), pace.end(), bytes.begin() + 80);
    return bytes;
  }
  tests::LogCapture log;  // also an empty registry
  tests::TempFolder folder;
};

// A key file is accepted only when its mode is 0600, it holds exactly 192 bytes, and its bytes at
// offset 80 equal the expected PACE data. Group or world read rights, one byte less or more, or
// other PACE bytes each lead to a refusal.
TEST_F(KeyFileTest, OnlyAnOwnerOnlyFileOfExactSizeWithTheCardPathsPaceData) {
  std::vector<uint8_t> pace = paceDerivationData();
  // Without a setting, the PACE data is a fixed 16-byte text.
  ASSERT_EQ(std::string(pace.begin(), pace.end()), "VelqorKey PACE 1");
  std::vector<uint8_t> good = material(pace);
  std::vector<uint8_t> otherPace = material(std::vector<uint8_t>(16, 0x55));
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1), longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    mode_t mode;
    bool accepted;
  } cases[] = {
      {"good", good, 0600, true},          {"group readable", good, 0640, false},
      {"world readable", good, 0604, false}, {"191 bytes", shorter, 0600, false},
      {"193 bytes", longer, 0600, false},  {"other PACE data", otherPace, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P71ProvisionConfig config;
    std::string why;
    // A refusal fills why, which is streamed into the failure message.
    EXPECT_EQ(loadProvisioningConfig(keyFile(c.bytes, c.mode), pace, config, why), c.accepted) << why;
    if (c.accepted) {
      // All 192 bytes are copied into the config, the PACE part included.
      EXPECT_EQ(std::memcmp(config.keyMaterial, c.bytes.data(), 192), 0);
      // The remaining config fields are fixed values that do not come from the file.
      EXPECT_STREQ(config.tokenName, "VelqorKey");
      EXPECT_STREQ(config.model, "TR57KM-DSC");
      EXPECT_STREQ(config.version, "2.0.0");
      EXPECT_EQ(config.flag, 1);
    } else {
      EXPECT_FALSE(why.empty());
      // In the file, byte 1 is 1, so a 0 here shows that no part of a refused file reached the
      // config.
      EXPECT_EQ(config.keyMaterial[1], 0);  // nothing of a refused file stays
    }
  }
  P71ProvisionConfig config;
  std::string why;
  // An empty path is refused, and the reason names the ProvisioningKeyFile setting.
  EXPECT_FALSE(loadProvisioningConfig("", pace, config, why));
  EXPECT_NE(why.find("ProvisioningKeyFile"), std::string::npos);
  // A folder path is refused like a bad file.
  EXPECT_FALSE(loadProvisioningConfig(folder.path(), pace, config, why));  // a folder
}

TEST_F(KeyFileTest, PaceDataFollowsTheCardPathsSetting) {
  // A hex setting of 16 bytes, 01 to 10, replaces the default PACE data.
  log.setMachineValues("\"logLevel\"=dword:00000003\n\"PaceKeyDerivationData\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10\n");
  std::vector<uint8_t> pace = paceDerivationData();
  ASSERT_EQ(pace.size(), 16u);
  EXPECT_EQ(pace[15], 0x10);
  P71ProvisionConfig config;
  std::string why;
  // A key file carrying the configured bytes at offset 80 is accepted.
  EXPECT_TRUE(loadProvisioningConfig(keyFile(material(pace)), pace, config, why)) << why;
}

// ---- Printing and export ----

TEST(PrintLines, OrgFromTheSubjectAndEmptyValuesLeftOut) {
  // Parts may be separated by lines or by commas. Spaces and tabs around the value are trimmed,
  // and a missing attribute gives "".
  EXPECT_EQ(distinguishedNameValue("CN=Alice\nO= Example Org \t\nC=FR", "O"), "Example Org");
  EXPECT_EQ(distinguishedNameValue("CN=Alice,O=Acme,C=FR", "O"), "Acme");
  EXPECT_EQ(distinguishedNameValue("CN=Alice", "O"), "");
  CertificateDetails details;
  details.subject = "Alice";
  details.subjectDN = "CN=Alice\nO=Acme";
  details.issuer = "Root";
  details.validTo = "2034/01/01 05:30:00";
  details.serial = "01";
  details.keyUsage = "Digital Signature";
  // The lines follow this fixed order, and the Org line comes from the subject DN, not the
  // subject.
  EXPECT_EQ(certificatePrintLines(details),
            (std::vector<std::string>{"Certificate CN: Alice", "Org (O): Acme", "Issuer (CN): Root",
                                      "Expiry Date: 2034/01/01 05:30:00", "SN: 01", "Key Usage: Digital Signature"}));
  details.subjectDN = "CN=Alice";
  details.keyUsage.clear();
  // With no O in the DN and no key usage, both lines are left out, leaving 4 of the 6.
  EXPECT_EQ(certificatePrintLines(details).size(), 4u);
}

TEST(Export, BytesWrittenExactlyAndFailuresNamed) {
  tests::TempFolder folder;
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256, "Dora");
  std::string path = folder.path() + "/dora.cer";
  manager_tests::writeFile(path, std::string(5000, 'x'));  // replaced, not overwritten in place
  // The written file equals the DER exactly, so none of the 5000-byte old content is left behind.
  EXPECT_EQ(writeCertificateFile(path, certificate.der()), ExportOutcome::Written);
  std::string written = tests::readWholeFile(path);
  EXPECT_EQ(std::vector<unsigned char>(written.begin(), written.end()), certificate.der());
  // A path in a missing folder fails at open.
  EXPECT_EQ(writeCertificateFile(folder.path() + "/no/such/folder.cer", certificate.der()), ExportOutcome::CannotOpen);
  if (std::filesystem::exists("/dev/full")) {
    // /dev/full opens but rejects writes, so an incomplete write is reported separately from a
    // failed open. The check is skipped where the device is absent.
    EXPECT_EQ(writeCertificateFile("/dev/full", certificate.der()), ExportOutcome::WriteFailed);
  }
  // Each outcome has its own fixed message.
  EXPECT_STREQ(exportMessage(ExportOutcome::Written), "Certificate exported successfully");
  EXPECT_STREQ(exportMessage(ExportOutcome::CannotOpen), "Cannot open file for writing");
  EXPECT_STREQ(exportMessage(ExportOutcome::WriteFailed), "Failed to write complete certificate data");
}

TEST(Viewer, FieldsOfACertificate) {
  tests::CertificateTemplate wanted;
  wanted.subject = {{"O", "Acme"}, {"CN", "Erin"}};
  wanted.serial = {0x00, 0x8F, 0x01};
  tests::Certificate certificate = tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::Rsa2048));
  CertificateFields fields;
  ASSERT_TRUE(describeCertificate(certificate.der(), fields));
  std::map<std::string, std::string> rows(fields.rows.begin(), fields.rows.end());
  // The template lists O before CN, and the row shows them in the reverse order.
  EXPECT_EQ(rows["Subject"], "CN=Erin,O=Acme");
  // Serial bytes 00 8F 01 are shown as upper-case hex without the leading zero byte.
  EXPECT_EQ(rows["Serial Number"], "8F01");
  EXPECT_EQ(rows["Public Key"], "RSA 2048 bits");
  EXPECT_EQ(rows["Key Usage"], "Digital Signature, Non Repudiation");
  // The thumbprints are hex: 40 characters for SHA-1's 20 bytes and 64 for SHA-256's 32.
  EXPECT_EQ(rows["Thumbprint (SHA-1)"].size(), 40u);
  EXPECT_EQ(rows["Thumbprint (SHA-256)"].size(), 64u);
  EXPECT_NE(fields.fullText.find("Certificate:"), std::string::npos);
  // An empty SEQUENCE is not a certificate, and describeCertificate returns false.
  EXPECT_FALSE(describeCertificate({0x30, 0x00}, fields));
}

// A name of letters beyond ASCII reads as the same text in the fields and in the full dump.
TEST(Viewer, FullTextShowsUtf8NamesAsText) {
  // A subject mixing two-byte and two-byte-per-letter UTF-8 sequences with ASCII.
  const std::string name = "Z\xC3\xBCrich-Schl\xC3\xBCssel-\xCE\xA9";
  tests::CertificateTemplate wanted;
  wanted.subject = {{"CN", name}};
  tests::Certificate certificate = tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::EcP256));
  CertificateFields fields;
  ASSERT_TRUE(describeCertificate(certificate.der(), fields));
  std::map<std::string, std::string> rows(fields.rows.begin(), fields.rows.end());
  EXPECT_EQ(rows["Subject"], "CN=" + name);
  // The dump writes names as "CN = value" on their own line; the streamed text shows the whole
  // dump on failure.
  EXPECT_NE(fields.fullText.find("Subject: CN = " + name + "\n"), std::string::npos) << fields.fullText;
  EXPECT_NE(fields.fullText.find("Issuer: CN = " + name + "\n"), std::string::npos);
  // No byte is written as a backslash-hex escape such as "\C3".
  EXPECT_EQ(fields.fullText.find("\\C3"), std::string::npos);
}

}  // namespace
