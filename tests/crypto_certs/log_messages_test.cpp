// The log lines that certificate parsing and the SignerInfo builder write, read back from the log
// files of a private temporary folder at log level 3.
#include <gtest/gtest.h>

#include <string>

#include "crypto/CryptoUtils.h"
#include "crypto/Pkcs7SignerInfo.h"
#include "tests/crypto_certs/SoftwareCore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;
using tests::LogCapture;

// Captures log output with LogCapture while certificate parsing and buildSignerInfo run, and
// checks that each expected DEBUG or ERROR line appears in the captured text. buildAndLog builds a
// SoftwareCore with the signer key and lets each case switch on one failure on it. It then runs
// the builder and returns what was logged, expecting an empty output every time.
const unsigned char kCredentialId[16] = {};

const tests::Certificate& signer() {
  // This static is built once and shared by every test, so the EC key is generated only once.
  static tests::Certificate cert = tests::makeCertificate(tests::KeyKind::EcP256, "Signer");
  return cert;
}

std::string buildAndLog(void (*arrange)(tests::SoftwareCore&), size_t hashLength = 32) {
  // The capture must exist before the builder runs, so that every line the builder writes lands in
  // the returned text.
  LogCapture capture;
  tests::SoftwareCore core(signer().key());
  arrange(core);
  Bytes der = signer().der();
  Bytes output;
  // The hash bytes are all 7 because only the hash length matters for these failure paths.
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
  // No failure is injected here. A 28-byte hash has no matching digest algorithm, so the builder
  // logs the length and stops.
  std::string log = buildAndLog([](tests::SoftwareCore&) {}, 28);
  EXPECT_NE(std::string::npos, log.find("ERROR ::=>buildSignerInfo - unsupported hash length: 28")) << log;
}

}  // namespace
