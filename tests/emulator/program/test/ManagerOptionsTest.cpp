// The options the token-manager tests use: model, certificates from files, the fresh state and the
// control FIFO.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/emulator/program/EmulatorConfig.h"
#include "tests/emulator/program/TokenFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ShellQuote.h"

namespace velqor::emulator::program {
namespace {

// A certificate made by the openssl command line, so that this fixture shares no code with the
// host's certificate helpers.
std::string makeCertificatePem(const std::string& folder) {
  std::string pem = folder + "/cert.pem";
  // Makes an EC P-256 key and a 30-day self-signed certificate for CN=Fixture; the paths are
  // shell-quoted because the command runs through std::system.
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                        tests::shellQuoted(folder + "/key.pem") + " -out " + tests::shellQuoted(pem) + " -subj /CN=Fixture -days 30 2>/dev/null";
  // Gives an empty path whenever the command fails, including when openssl is not installed.
  return std::system(command.c_str()) == 0 ? pem : "";
}

// cert= may repeat and keeps its order, and fresh is a bare flag with no value.
TEST(ManagerOptions, ModelCertificatesFreshAndControlAreParsed) {
  std::string error;
  auto config = parseArguments({"--bus", "/b", "--control", "/b/ctl", "--token",
                                "door=hid,serial=M1,model=VK5000,cert=/a.der,cert=/b.pem,fresh"},
                               error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->controlPath, "/b/ctl");
  const TokenConfig& token = config->tokens[0];
  EXPECT_EQ(token.profile.model, "VK5000");
  EXPECT_EQ(token.certificateFiles, (std::vector<std::string>{"/a.der", "/b.pem"}));
  EXPECT_TRUE(token.fresh);
  // fresh is false when the flag is absent.
  EXPECT_FALSE(parseTokenOptions("door=hid,serial=M2", error)->fresh);
}

TEST(ManagerOptions, FixturesPutCertificatesOnTheTokenAndMarkItFresh) {
  ::tests::TempFolder temp;
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  std::string pem = makeCertificatePem(folder);
  ASSERT_FALSE(pem.empty());
  // The PEM certificate is converted to DER and written out, and that file must then read back as
  // the same bytes.
  std::vector<uint8_t> der = certificateFileDer(pem);
  ASSERT_FALSE(der.empty());
  std::string derFile = folder + "/cert.der";
  std::ofstream(derFile, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
  EXPECT_EQ(certificateFileDer(derFile), der);

  TokenConfig config;
  config.fresh = true;
  config.certificateFiles = {pem, derFile};
  TokenEmulator token(config.profile);
  std::string error;
  // The PEM file is listed first, so the first certificate id must hold its DER, and fresh must
  // leave info number 215 at 0.
  ASSERT_TRUE(applyTokenFixtures(config, token, error)) << error;
  ASSERT_EQ(token.certificateIds().size(), 2u);
  EXPECT_EQ(token.certificateObject(token.certificateIds()[0]), der);
  EXPECT_EQ(token.profile().infoNumbers.at(215), 0u);

  // key.pem holds only the private key, so no certificate is found and the fixtures are refused.
  config.certificateFiles = {folder + "/key.pem"};
  EXPECT_FALSE(applyTokenFixtures(config, token, error));
}

}  // namespace
}  // namespace velqor::emulator::program
