// The card tour from a blank chip (a chip with its factory keys, no applet and no serial) behind a
// PC/SC reader: the library provisions it with the test bed's provisioning record, the new token
// is listed and opens with the default password "794013", refuses key generation until that
// password is replaced, then generates an RSA-2048 key pair and signs a SHA-256 hash with it,
// which OpenSSL checks. Like the card tour it asks through a handler of the card path alone.
//
//   velqor-blank-chip-tour [new user password]
//
// The record's PACE derivation data is the card path's default "PaceKeyDerivationData"; run it
// with that setting unset (or set to the same 16 bytes), so the key the chip is given is the one
// the card path derives.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "demo/CardPathHandler.h"
#include "tests/card_provisioning/TestBedProvisionConfig.h"

namespace {

const char* const kDefaultPassword = "794013";
const std::string kDefaultDerivation = "VelqorKey PACE 1";  // the setting's default

bool waitForBlankChip(PKSC11Handler& handler) {
  for (int i = 0; i < 100; ++i) {  // pcscd sees a new card on its next poll
    if (velqor_hasUnserializedDevice(&handler)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string provision(PKSC11Handler& handler) {
  P71ProvisionConfig config = provisioning_test::testBedProvisionConfig(
      std::vector<uint8_t>(kDefaultDerivation.begin(), kDefaultDerivation.end()));
  size_t lines = 0;
  std::string last;
  P71ProvisionResult result = velqor_provisionUnserializedDevice(
      config,
      [&](const std::string& line, const std::string&) {
        ++lines;
        last = line;
      },
      &handler);
  tour::step("provision the blank chip", result.success,
             result.success ? "token serial " + result.serialNumber : result.errorMessage);
  std::printf("    %zu progress lines, the last: %s\n", lines, last.c_str());
  return result.success ? result.serialNumber : std::string();
}

// The default password opens the new token, but its objects stay shut until it is replaced.
bool replaceDefaultPassword(PKSC11Handler& handler, const std::string& serial, const std::string& newPassword) {
  int attemptsLeft = -1;
  int login = velqor_validatePassword(serial.c_str(), kDefaultPassword, tour::kUserRole, &attemptsLeft, &handler);
  bool ok = tour::step("log in with the default password", login == 0, "result " + std::to_string(login));
  VelqorKeyPair probe;
  std::snprintf(probe.label, sizeof probe.label, "%s", "Before the change");
  probe.keyUsage = 3;
  probe.algorithm = 2;  // RSA-2048
  int refused = velqor_generateKeyPair(serial.c_str(), kDefaultPassword, &probe, &handler);
  ok = tour::step("key generation refused before the change", refused == -209, "result " + std::to_string(refused)) &&
       ok;
  bool changed =
      velqor_changeUserPassword(serial.c_str(), kDefaultPassword, newPassword.c_str(), &attemptsLeft, false, false,
                                &handler);
  return tour::step("change the default password", changed) && ok;
}

bool generateKeyPair(PKSC11Handler& handler, const std::string& serial, const std::string& password) {
  VelqorKeyPair pair;
  std::snprintf(pair.label, sizeof pair.label, "%s", "First key");
  pair.keyUsage = 3;
  pair.algorithm = 2;  // RSA-2048
  int generated = velqor_generateKeyPair(serial.c_str(), password.c_str(), &pair, &handler);
  return tour::step("generate an RSA-2048 key pair", generated == 0, "result " + std::to_string(generated));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string newPassword = argc > 1 ? argv[1] : "own password 2468";
  std::printf("VelqorDSC card tour from a blank chip\n");
  tour::CardPathHandler cardPath;
  PKSC11Handler& handler = cardPath.get();
  if (!tour::step("find a blank chip", waitForBlankChip(handler))) return 1;
  std::string serial = provision(handler);
  if (serial.empty()) return 1;
  std::vector<std::string> listed = velqor_getConnectedDeviceList(false, &handler);
  bool ok = tour::step("the new token is listed", listed == std::vector<std::string>{serial});
  ok = tour::step("no blank chip is left", !velqor_hasUnserializedDevice(&handler)) && ok;
  ok = replaceDefaultPassword(handler, serial, newPassword) && ok;
  ok = generateKeyPair(handler, serial, newPassword) && ok;
  ok = tour::tourOf(serial, newPassword, &handler) && ok;
  std::printf("%s\n", ok ? "Blank chip tour OK" : "Blank chip tour FAILED");
  return ok ? 0 : 1;
}
