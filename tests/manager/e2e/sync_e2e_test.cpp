// Store synchronisation with the real core library against the emulator program over the virtual HID
// bus: the watcher's pass, the handlers and the folder store, with a recording tray and signer.
// The card path is kept away from the machine's pcscd, so only the emulated tokens are seen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "manager/CoreApi.h"
#include "manager/DeviceEvents.h"
#include "manager/DeviceWatcher.h"
#include "platform/cert_store/CertificateNames.h"
#include "tests/manager/e2e/ManagerTokens.h"
#include "tests/manager/support/RecordingTray.h"
#include "tests/support/Hex.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using manager_tests::RecordingSigner;
using manager_tests::RecordingTray;
using platform::cert_store::Entry;

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The bus shows a token by its description file; waits until it is there (or gone).
bool waitForBusEntry(const std::string& path, bool present) {
  for (int i = 0; i < 2000 && exists(path) != present; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return exists(path) == present;
}

TEST(ManagerSyncEndToEnd, StoreFollowsPlugUnplugAndReplugOfARealToken) {
  tests::TempFolder home, registry, data, files;
  ::setenv("VELQOR_HOME", home.path().c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Alice User");
  std::string control = files.path() + "/control";
  std::vector<std::string> arguments = manager_tests::managerIssuerArguments(home.path());
  arguments.insert(arguments.end(), {"--control", control, "--token", manager_tests::hidTokenOptions("VKE2E1", "VK5000", token),
                                     "--token", "door=hid,serial=VKE2E2,product=49,firmware=1.5.0,model=VK3000,fresh"});
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  ASSERT_TRUE(emulator.start()) << (emulator.output().empty() ? "" : emulator.output().back());
  ASSERT_EQ(emulator.credentials().size(), 1u);  // VKE2E2 holds no key
  std::string container = test_hex::toHex(emulator.credentials()[0].id);

  std::unique_ptr<CoreApi> core = makeCoreLibraryApi();
  RecordingTray tray;
  RecordingSigner signer;
  platform::cert_store::CertStore store(data.path() + "/MY");
  DeviceEvents events(*core, tray, signer, store);
  DeviceWatcher watcher(*core, events);

  // Arrival: the user certificate tied to its key, the CA certificate without a key. The watcher
  // thread initialises the core before its first pass; this test makes the passes itself.
  ASSERT_EQ(core->init(1), 0);
  watcher.pollOnce();
  std::vector<Entry> entries = store.enumerate();
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(tray.events());
  for (const Entry& entry : entries) {
    EXPECT_EQ(entry.tokenSerial, "VKE2E1");
    if (entry.thumbprint == platform::cert_store::thumbprint(token.user.der())) {
      ASSERT_TRUE(entry.keyProvider.has_value());
      EXPECT_EQ(entry.keyProvider->containerName, container);
      EXPECT_EQ(entry.keyProvider->keySpec, 2u);  // the emulator's keys serve both usages
      EXPECT_EQ(entry.keyProvider->providerName, "Velqor Cryptographic Provider CSP");
      EXPECT_EQ(entry.displayName, "Alice User");
    } else {
      EXPECT_EQ(entry.thumbprint, platform::cert_store::thumbprint(token.ca.der()));
      EXPECT_FALSE(entry.keyProvider.has_value());
    }
  }
  EXPECT_EQ(signer.events, std::vector<std::string>{"start VKE2E1"});  // VK3000 runs no signer
  watcher.pollOnce();  // still connected: nothing new

  // The fresh token asks for a password change until its password is changed.
  std::vector<std::string> seen = tray.events();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "connected VKE2E2 prompt"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "connected VKE2E1"), seen.end());
  EXPECT_EQ(core->tokenInfo("VKE2E2").infoValue215, 0u);
  int attemptsLeft = 0;
  ASSERT_TRUE(velqor_changeUserPassword("VKE2E2", "794013", "24681357", &attemptsLeft, false, false, nullptr));
  EXPECT_EQ(core->tokenInfo("VKE2E2").infoValue215, 1u);

  // Another program's certificate with the same name stays when the token goes.
  tests::Certificate stranger = tests::makeCertificate(tests::KeyKind::EcP256, "Alice User");
  std::string error;
  ASSERT_TRUE(store.add(stranger.der(), std::nullopt, "another program", "", error));

  std::string busEntry = emulator.busFolder() + "/VKE2E1.token";
  std::ofstream(control) << "unplug VKE2E1\n";
  ASSERT_TRUE(waitForBusEntry(busEntry, false));
  watcher.pollOnce();
  watcher.pollOnce();
  entries = store.enumerate();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].thumbprint, platform::cert_store::thumbprint(stranger.der()));
  EXPECT_EQ(signer.events, (std::vector<std::string>{"start VKE2E1", "stop VKE2E1"}));

  // Plugged in again: the same entries come back, not twice.
  std::ofstream(control) << "plug VKE2E1\n";
  ASSERT_TRUE(waitForBusEntry(busEntry, true));
  watcher.pollOnce();
  watcher.pollOnce();
  EXPECT_EQ(store.enumerate().size(), 3u);
  events.onDeviceConnected("VKE2E1");  // connecting once more replaces, never duplicates
  EXPECT_EQ(store.enumerate().size(), 3u);

  std::vector<std::string> announced;
  for (const std::string& event : tray.events())
    if ((event.rfind("connected", 0) == 0 || event.rfind("removed", 0) == 0) && event.find("VKE2E1") != std::string::npos)
      announced.push_back(event);
  EXPECT_EQ(announced, (std::vector<std::string>{"connected VKE2E1", "removed VKE2E1", "connected VKE2E1",
                                                 "connected VKE2E1"}));
  std::vector<std::string> notes = tray.events();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "notify VelqorKey ready for dsc operation"), notes.end());
  EXPECT_EQ(emulator.stop(), 0);
}

}  // namespace
