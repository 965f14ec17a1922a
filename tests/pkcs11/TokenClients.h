#pragma once
// One emulated HID token (product 33, an RSA-2048 key) and loops of real client processes on it
// through the built module (client_loop.sh), each loop writing one line per run to a log of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/pkcs11/ToolListing.h"
#include "tests/support/Hex.h"

template <class Param>
class TokenClients : public ::testing::TestWithParam<Param> {
 protected:
  void TearDown() override {
    if (emulator) emulator->stop();
  }

  // `options`: the token's options after its key (",name=value...").
  void startToken(const std::string& tokenSerial, const std::string& firmware, const std::string& options) {
    serial = tokenSerial;
    std::vector<std::string> arguments = client_env::issuerArguments(home.path());
    arguments.push_back("--token");
    arguments.push_back("door=hid,serial=" + serial + ",product=33,interface=1,firmware=" + firmware +
                        ",keys=rsa-2048" + options);
    emulator = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
    ASSERT_TRUE(emulator->start());
    client_env::exportCoreEnvironment(home.path(), registry.path());
    const auto credentials = emulator->credentialsOf(serial);
    ASSERT_EQ(credentials.size(), 1u);
    keyId = test_hex::toHex(credentials[0].id);
    const std::string derFile = work.path() + "/public.der";
    std::ofstream(derFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(credentials[0].publicKeyDer.data()), credentials[0].publicKeyDer.size());
    publicKeyPem = work.path() + "/public.pem";
    ASSERT_TRUE(client_env::run("openssl pkey -pubin -inform DER -in " + derFile + " -out " + publicKeyPem).ok());
    slot = tool_listing::slotWithSerial(client_env::run("pkcs11-tool --module " +
                                                        tests::shellQuoted(VELQOR_PKCS11_MODULE_PATH) +
                                                        " --list-token-slots").output,
                                        serial);
    ASSERT_FALSE(slot.empty()) << "no slot shows the token";
  }

  // One loop of the script in the background, as its own process tree: its log and its files go
  // to `folder` (the test's own by default), and `runAs` (a command's words) runs it.
  std::string loop(const std::string& kind, int rounds, int index, std::string folder = "",
                   const std::string& runAs = "") {
    if (folder.empty()) folder = work.path();
    const std::string log = folder + "/" + kind + std::to_string(index) + ".log";
    logs.push_back(log);
    return runAs + tests::shellQuoted(VELQOR_CLIENT_LOOP_SCRIPT) + " " + kind + " " + std::to_string(rounds) + " " +
           tests::shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " " + slot + " " + serial + " " + tests::shellQuoted(log) +
           " " + tests::shellQuoted(folder + "/" + kind + std::to_string(index)) + " " + keyId + " " +
           tests::shellQuoted(publicKeyPem) + " &\n";
  }

  // The lines of a loop's log: "ok KIND" or "FAIL KIND ...".
  static std::vector<std::string> outcomesOf(const std::string& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Those of every loop.
  std::vector<std::string> outcomes() {
    std::vector<std::string> lines;
    for (const std::string& log : logs) {
      const std::vector<std::string> more = outcomesOf(log);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  }

  // The clients' environment (exported once, as the sanitizer options name a file in it) outlives
  // each test's emulator.
  inline static tests::TempFolder home, registry;
  tests::TempFolder work;
  std::unique_ptr<testbed::EmulatorProcess> emulator;
  std::string serial, keyId, publicKeyPem, slot;
  std::vector<std::string> logs;
};
