// A program keeps the core library loaded and signs in a loop; the token (the emulator program) is
// killed mid-signature and started again with the same serial and identity. The signature in
// flight may fail; once the token is listed again, the next operations must work as they did in a
// fresh process: information, key list and signatures.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

// The library's own client identity as the settings leave it by default.
const char* const kIssuer = "jfddqtctr-b9";
const char* const kPfxPassword = "Kol$ve%83";
const char* const kUserPassword = "12345678";

struct ReplugCase {
  const char* name;
  const char* serial;
  std::string token;  // the emulator's --token option
};

std::string pfxPath() {
  const std::string folder = std::string(std::getenv("VELQOR_HOME")) + "/client-security";
  std::filesystem::create_directories(folder);
  return folder + "/velqor-dsc.pfx";
}

bool listed(const std::string& serial) {
  std::vector<std::string> serials = velqor_getConnectedDeviceList(false, nullptr);
  return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

// A token reappears in the reader list once pcscd has noticed the card; the bus is immediate.
// With `initialise`, the library is initialised until it finds the token, as a program started
// with the token in place would be; without, the token is only listed (as a running program sees
// one come back).
bool waitUntilListed(const std::string& serial, bool initialise) {
  if (initialise) velqor_init(0, nullptr, 0);  // the listing needs the interfaces made
  // Bounded by time, not by a count of tries: on a loaded machine pcscd may take a while to notice
  // the card again.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (listed(serial)) {
      // Initialised once the token is there (a card may be seen by the listing a moment after an
      // initialisation that missed it).
      if (initialise) velqor_init(0, nullptr, 0);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int sign(const std::string& serial, const VelqorKeyPair& key) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("replug"), 6, hash);
  unsigned char signature[512];
  int length = sizeof signature;
  return velqor_signHash(serial.c_str(), key.credentialId, kUserPassword, hash, sizeof hash, signature, &length,
                         key.ownCredential, nullptr);
}

// Lists the token's keys afresh (its credentials are new after a restart) and picks the first.
bool firstKey(const std::string& serial, VelqorKeyPair& key) {
  if (velqor_initDevice(serial.c_str(), false, nullptr) != 0) return false;
  std::vector<VelqorKeyPair> keys = velqor_getKeyPairList(serial.c_str(), nullptr);
  if (keys.empty()) return false;
  key = keys.front();
  return true;
}

class Replug : public ::testing::TestWithParam<ReplugCase> {};

TEST_P(Replug, TokenThatComesBackWorksAgainInTheSameProcess) {
  const ReplugCase& c = GetParam();
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM,
                                    {"--make-issuer", kIssuer, pfxPath(), kPfxPassword, "--token", c.token});
  ASSERT_TRUE(emulator.start());
  ASSERT_TRUE(waitUntilListed(c.serial, true));
  VelqorKeyPair key;
  ASSERT_TRUE(firstKey(c.serial, key));
  ASSERT_EQ(sign(c.serial, key), 0);

  // Signatures in a loop; the token is killed while they go on.
  std::atomic<int> signedCount{0};
  std::atomic<bool> stop{false};
  std::thread signer([&] {
    while (!stop) {
      if (sign(c.serial, key) == 0) ++signedCount;
    }
  });
  // Bounded: a token that stopped signing fails the test instead of hanging it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (signedCount < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_GE(signedCount.load(), 2) << "no signatures in the loop before the token was killed";
  ::kill(emulator.pid(), SIGKILL);
  emulator.stop();
  stop = true;
  signer.join();

  // The same serial and client identity come back (the same bus folder, the same reader).
  ASSERT_TRUE(emulator.start());
  ASSERT_TRUE(waitUntilListed(c.serial, false));
  TokenInfo info = velqor_getTokenInfo(c.serial, nullptr);
  EXPECT_EQ(info.serialNumber, c.serial);
  VelqorKeyPair renewed;
  ASSERT_TRUE(firstKey(c.serial, renewed));
  EXPECT_EQ(sign(c.serial, renewed), 0);
  EXPECT_EQ(sign(c.serial, renewed), 0);
  emulator.stop();
}

// A token of the card family on the HID bus, as the emulator program serves it with no more than
// its door and product: found by the HID pass (interface 0) and fully usable.
TEST(CardFamilyOnHid, Product49WithDefaultsWorks) {
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, {"--make-issuer", kIssuer, pfxPath(), kPfxPassword,
                                                               "--token", "door=hid,serial=HID49001,product=49,keys=ec-p256"});
  ASSERT_TRUE(emulator.start());
  ASSERT_TRUE(waitUntilListed("HID49001", true));
  EXPECT_EQ(velqor_getTokenInfo("HID49001", nullptr).serialNumber, "HID49001");
  VelqorKeyPair key;
  ASSERT_TRUE(firstKey("HID49001", key));
  EXPECT_EQ(sign("HID49001", key), 0);
  emulator.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Doors, Replug,
    ::testing::Values(
        ReplugCase{"HidBus", "RPLGH001", "door=hid,serial=RPLGH001,product=49,interface=0,firmware=1.5.0,keys=ec-p256"},
        ReplugCase{"Pcscd", "RPLGP001",
                   "door=vpcd," + testbed::portOption(testbed::kWrappedReader, 0) +
                                                ",serial=RPLGP001,product=49,firmware=1.5.0,keys=ec-p256"}),
    [](const ::testing::TestParamInfo<ReplugCase>& info) { return std::string(info.param.name); });

}  // namespace
