// The log lines that certificate parsing and the SignerInfo builder write, read back from the log
// files of a private temporary folder at log level 3.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "crypto/CryptoUtils.h"
#include "crypto/Pkcs7SignerInfo.h"
#include "tests/crypto_certs/SoftwareCore.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;

// Points logging at a fresh folder (TMPDIR) with the registry's log level at 3 (debug).
class LogCapture {
 public:
  LogCapture() : tmp_(save("TMPDIR")), registry_(save("VELQOR_REGISTRY_DIR")) {
    std::filesystem::create_directory(folder_.path() + "/registry");
    std::ofstream(folder_.path() + "/registry/HKLM.reg")
        << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:00000003\n";
    std::ofstream(folder_.path() + "/registry/HKCU.reg");
    std::filesystem::create_directory(folder_.path() + "/tmp");
    setenv("TMPDIR", (folder_.path() + "/tmp").c_str(), 1);
    setenv("VELQOR_REGISTRY_DIR", (folder_.path() + "/registry").c_str(), 1);
  }
  ~LogCapture() {
    restore("TMPDIR", tmp_);
    restore("VELQOR_REGISTRY_DIR", registry_);
  }

  std::string text() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path() + "/tmp")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path());
      std::stringstream content;
      content << file.rdbuf();
      all += content.str();
    }
    return all;
  }

 private:
  static std::optional<std::string> save(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }

  tests::TempFolder folder_;
  std::optional<std::string> tmp_;
  std::optional<std::string> registry_;
};

const unsigned char kCredentialId[16] = {};

const tests::Certificate& signer() {
  static tests::Certificate cert = tests::makeCertificate(tests::KeyKind::EcP256, "Signer");
  return cert;
}

std::string buildAndLog(void (*arrange)(tests::SoftwareCore&), size_t hashLength = 32) {
  LogCapture capture;
  tests::SoftwareCore core(signer().key());
  arrange(core);
  Bytes der = signer().der();
  Bytes output;
  buildSignerInfo(core.calls(), der.data(), static_cast<uint32_t>(der.size()), Bytes(hashLength, 7), "VK", kCredentialId,
                  "pw", output);
  EXPECT_TRUE(output.empty());
  return capture.text();
}

TEST(LogMessagesTest, CertificateParsingAnnouncesItself) {
  LogCapture capture;
  Bytes der = signer().der();
  CertificateDetails details;
  ASSERT_EQ(0, CryptoUtils().getCertificateDetails(der.data(), static_cast<uint32_t>(der.size()), details));
  EXPECT_NE(std::string::npos, capture.text().find("DEBUG ::=>[CNG] CryptoUtils::getCertificateDetails entered"))
      << capture.text();
}

TEST(LogMessagesTest, SignerInfoFailures) {
  const struct {
    void (*arrange)(tests::SoftwareCore&);
    const char* line;
  } cases[] = {
      {[](tests::SoftwareCore& c) { c.emptyIssuer = true; }, "ERROR ::=>buildSignerInfo - issuerDER is Empty"},
      {[](tests::SoftwareCore& c) { c.initResult = -2; }, "ERROR ::=>init hash failed : -2"},
      {[](tests::SoftwareCore& c) { c.updateResult = 27; }, "ERROR ::=>update hash failed : 27"},
      {[](tests::SoftwareCore& c) { c.finalResult = 27; }, "ERROR ::=>final hash failed : 27"},
      {[](tests::SoftwareCore& c) { c.signResult = -202; }, "ERROR ::=>init sign hash failed : -202"},
  };
  for (const auto& c : cases) {
    std::string log = buildAndLog(c.arrange);
    EXPECT_NE(std::string::npos, log.find(c.line)) << c.line << "\n" << log;
  }
  std::string log = buildAndLog([](tests::SoftwareCore&) {}, 28);
  EXPECT_NE(std::string::npos, log.find("ERROR ::=>buildSignerInfo - unsupported hash length: 28")) << log;
}

}  // namespace
