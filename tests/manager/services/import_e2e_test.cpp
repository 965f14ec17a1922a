// The import flow as the user meets it, against a token of the emulator program on the virtual HID
// bus and the real core library: the import dialog answered in the FLTK loop, the worker, the
// messages, the token's lists and the user's store afterwards.
#include <gtest/gtest.h>
#include <FL/Fl.H>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "manager/CertificateImport.h"
#include "manager/TimeReset.h"
#include "manager/CoreApi.h"
#include "manager/UiTaskQueue.h"
#include "manager/ui/ImageCache.h"
#include "platform/cert_store/CertStore.h"
#include "platform/cert_store/CertificateNames.h"
#include "tests/manager/e2e/ManagerTokens.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/manager/services/CertificateFiles.h"
#include "tests/manager/services/DialogAnswerer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/PfxFactory.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using manager_tests::DialogAnswerer;
using manager_tests::pumpUntil;

// Serial of the emulated token; SetUp requires it to be the only connected device.
const char* const kSerial = "VKIMP1";
const char* const kUserPassword = "12345678";  // the emulator's default for a token that is not fresh

// One X server and one emulator program for the whole program: FLTK keeps its display connection
// and the core library its handler until exit.
struct Shared {
  // Started first; DISPLAY is set from its number, and an empty display makes every test skip.
  gui_harness::XvfbServer server;
  // Temporary folders for the program's home, registry, user data, and the token files plus trace.
  tests::TempFolder home, registry, data, files;
  manager_tests::TokenFiles token;
  std::unique_ptr<testbed::EmulatorProcess> emulator;
  // Stays null when any start-up step before it fails, which SetUp reports as an emulator failure.
  std::unique_ptr<CoreApi> core;
  std::string tracePath;
};
// Created in SetUpTestSuite and deleted only by the global environment's TearDown, so it outlives
// every test suite.
Shared* g_shared = nullptr;

class SharedEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    // Stops the emulator explicitly before the delete, ahead of destroying the other members.
    if (g_shared && g_shared->emulator) g_shared->emulator->stop();
    delete g_shared;
    g_shared = nullptr;
  }
};
// Registered during static initialisation, so gtest owns the environment and runs its TearDown
// after all tests.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new SharedEnvironment);

class ManagerOnEmulatedToken : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_shared = new Shared;
    Shared& shared = *g_shared;
    // The environment variables below are set only when the server is up; DISPLAY must name it
    // before FLTK first opens a connection.
    if (!shared.server.start("1920x1080x24")) return;
    ::setenv("DISPLAY", shared.server.display().c_str(), 1);
    ::setenv("VELQOR_HOME", shared.home.path().c_str(), 1);
    ::setenv("VELQOR_REGISTRY_DIR", shared.registry.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", shared.data.path().c_str(), 1);
    shared.tracePath = shared.files.path() + "/trace";
    ::setenv("VELQOR_UI_TRACE", shared.tracePath.c_str(), 1);
    // Runs after DISPLAY is set, since FLTK connects to whatever display the variable names at
    // that moment.
    Fl::check();  // opens the display
    const char* images = std::getenv("VELQOR_MANAGER_IMAGES");
    // Without the variable, a relative folder is used, which depends on the working directory of
    // the test run.
    manager::ui::setImagesFolder(images ? images : "manager/images");
    // Lets worker threads queue UI work that the FLTK loop then runs during pumpUntil.
    UiTaskQueue::instance().attachToFltk();

    shared.token = manager_tests::writeTokenFiles(shared.files.path(), "Import User");
    std::vector<std::string> arguments = manager_tests::managerIssuerArguments(shared.home.path());
    // The first certificate written finds the token's storage full (code 40 for "setCertificate",
    // 83); the first user-password check finds the clocks apart (code 48 for "scan", 12).
    arguments.insert(arguments.end(), {"--token", manager_tests::hidTokenOptions(kSerial, "VK5000", shared.token) +
                                                      ",fault=code:40@83*1,fault=code:48@12*1"});
    shared.emulator = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
    // Each early return leaves `core` null, which SetUp then turns into a failed assertion.
    if (!shared.emulator->start()) return;
    shared.core = makeCoreLibraryApi();
    if (shared.core->init(1) != 0) return;
    // Waits at most 200 × 20 ms = 4 s for the emulated token to appear on the bus.
    for (int i = 0; i < 200 && shared.core->connectedDevices().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    if (g_shared->server.display().empty()) GTEST_SKIP() << "Xvfb not available";
    ASSERT_TRUE(g_shared->core) << "the emulator program did not start";
    // Exactly one device, the emulated one, so no other token can answer the calls in the tests.
    ASSERT_EQ(g_shared->core->connectedDevices(), std::vector<std::string>{kSerial});
  }
};

TEST_F(ManagerOnEmulatedToken, CertificatesAndPfxImported) {
  CoreApi* core = g_shared->core.get();
  const std::string& tracePath = g_shared->tracePath;
  tests::TempFolder files;
  TokenInfo info = core->tokenInfo(kSerial);
  ASSERT_EQ(info.serialNumber, kSerial);
  // Reads the token fresh, so the counts taken next are the baseline for the checks at the end.
  ASSERT_EQ(core->initDevice(kSerial, true), 0);
  size_t certificatesBefore = core->certificates(kSerial).size();
  size_t keyPairsBefore = core->keyPairs(kSerial).size();

  tests::Certificate plain = tests::makeCertificate(tests::KeyKind::Rsa2048, "Plain Import");
  std::string pemPath = files.path() + "/plain.crt";
  // CR LF line ends, so the import must accept PEM with either line end.
  manager_tests::writeFile(pemPath, manager_tests::crlfPem(plain));
  tests::Certificate withKey = tests::makeCertificate(tests::KeyKind::Rsa2048, "Pfx Import");
  tests::PfxOptions options;
  options.password = tests::PfxPassword::given("pfx-secret");
  std::string pfxPath = files.path() + "/signer.PFX";
  manager_tests::writeFile(pfxPath, tests::makePfx(withKey, {}, options));
  // One byte more than the case "3073 bytes" expects the flow to allow.
  tests::Certificate oversized = manager_tests::certificateOfSize(3073, tests::makeKey(tests::KeyKind::Rsa2048));
  std::string oversizedPath = files.path() + "/big.cer";
  manager_tests::writeFile(oversizedPath, oversized.der());

  int refreshes = 0;
  std::vector<std::string> overlays;
  // The window keeps this pointer while `alive` stays in scope for the whole test.
  auto alive = std::make_shared<int>(0);
  manager::CertificateImportFlow::Window window;
  window.alive = alive;
  // Each import is expected to show and hide the overlay twice, recorded here as strings to
  // compare in order.
  window.showProcessing = [&](const std::string& text) { overlays.push_back("show " + text); };
  window.hideProcessing = [&] { overlays.push_back("hide"); };
  window.currentSerial = [] { return std::string(kSerial); };
  window.currentPassword = [] { return std::string(kUserPassword); };
  window.currentTokenInfo = [&] { return info; };
  window.refreshCertificates = [&] { ++refreshes; };
  manager::CertificateImportFlow flow(*core, window);

  struct Case {
    const char* name;
    std::string file, password;
    const char* message;
    bool success;
  } cases[] = {
      {"storage full", pemPath, "", "The certificate storage is full. Please delete unused certificates before proceeding.",
       false},
      {"PEM with CR LF", pemPath, "", "Certificate successfully imported", true},
      {"PFX", pfxPath, "pfx-secret", "Certificate successfully imported", true},
      {"same PFX again", pfxPath, "pfx-secret", "Certificate already available", false},
      {"3073 bytes", oversizedPath, "", "Certificate length too long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the trace so that waitFor matches only lines written during this case.
    std::filesystem::remove(tracePath);
    overlays.clear();
    int refreshesBefore = refreshes;
    // A fresh answerer per case, so `seen` holds this case's dialogs only; its timeout is removed
    // at the end of each iteration.
    DialogAnswerer answerer;
    answerer.importFile = c.file;
    answerer.importPassword = c.password;
    flow.importCertificate();
    // The fourth overlay entry being "hide" marks the end of the worker's run, with up to 60 s
    // allowed.
    ASSERT_TRUE(pumpUntil([&] { return overlays.size() == 4 && overlays.back() == "hide"; }, 60));
    EXPECT_EQ(overlays, (std::vector<std::string>{"show Please wait...", "hide",
                                                  "show Importing certificate, Please wait...", "hide"}));
    EXPECT_EQ(answerer.seen, (std::vector<std::string>{"import", "message"}));
    gui_harness::TraceFile trace(tracePath);
    // The message box text reaches the trace file, where the program appends it as it shows it.
    EXPECT_TRUE(trace.waitFor(c.message, 1000));
    // Only a successful import refreshes the certificate list.
    EXPECT_EQ(refreshes, refreshesBefore + (c.success ? 1 : 0));
  }

  // What the token holds now, read from the token again.
  ASSERT_EQ(core->initDevice(kSerial, true), 0);
  std::vector<VelqorCertificate> certificates = core->certificates(kSerial);
  // Two more: the CR LF PEM and the PFX certificate; the failed cases store nothing.
  EXPECT_EQ(certificates.size(), certificatesBefore + 2);
  // Only the PFX brings a private key.
  EXPECT_EQ(core->keyPairs(kSerial).size(), keyPairsBefore + 1);
  bool plainFound = false;
  for (const VelqorCertificate& held : certificates)
    if (std::vector<unsigned char>(held.certificate, held.certificate + held.certificateLength) == plain.der())
      plainFound = true;
  EXPECT_TRUE(plainFound);

  // The user's "MY" store, placed under the folders the environment variables redirected in
  // SetUpTestSuite.
  platform::cert_store::CertStore store(platform::cert_store::CertStore::userStoreFolder("MY"));
  std::vector<platform::cert_store::Entry> entries = store.enumerate();
  ASSERT_EQ(entries.size(), 2u);
  for (const platform::cert_store::Entry& entry : entries) {
    EXPECT_EQ(entry.tokenSerial, kSerial);
    // The PFX entry must point at its key container, whose name is 32 characters; the plain
    // certificate carries no key provider.
    if (entry.thumbprint == platform::cert_store::thumbprint(withKey.der())) {
      ASSERT_TRUE(entry.keyProvider.has_value());
      EXPECT_EQ(entry.keyProvider->containerName.size(), 32u);
    } else {
      EXPECT_EQ(entry.thumbprint, platform::cert_store::thumbprint(plain.der()));
      EXPECT_FALSE(entry.keyProvider.has_value());
    }
  }
}

TEST_F(ManagerOnEmulatedToken, ClockMismatchOffersTheTimeResetPage) {
  tests::TempFolder folder;
  std::string browser = folder.path() + "/browser", opened = folder.path() + "/opened";
  // A fake browser: the script appends its first argument to `opened`, so the test can read which
  // URL the program asked to open.
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  ::chmod(browser.c_str(), 0700);
  ::setenv("VELQOR_OPEN_URL_COMMAND", browser.c_str(), 1);
  // Gives the program the base from which it builds the time-reset page's URL, through the
  // registry folder set in SetUpTestSuite.
  std::ofstream(g_shared->registry.path() + "/HKLM.reg")
      << "[Software\\Brelvane Scanworks\\Velqor]\n\"TimeResetPageBase\"=\"https://prov.example\"\n";

  int counter = 0;
  // The first user-password check hits the one-time fault injected at the emulator's start.
  int code = g_shared->core->validatePassword(kSerial, kUserPassword, 1, counter);
  ASSERT_EQ(code, 48);
  // Answers Yes by default, so the confirmation below leads to opening the page.
  DialogAnswerer answerer;
  // The confirm dialog is opened and answered by the answerer's timeout while this call runs, so
  // `seen` is complete right after it returns.
  EXPECT_TRUE(manager::handleTimeMismatch(1.0f, 1.0f));
  EXPECT_EQ(answerer.seen, std::vector<std::string>{"confirm System Time Mismatch"});
  std::string urls;
  // The script runs as a separate process, so the test polls for up to 5 s until its first line
  // appears.
  pumpUntil([&] {
    std::ifstream in(opened);
    std::getline(in, urls);
    return !urls.empty();
  }, 5);
  EXPECT_EQ(urls, "https://prov.example/gui/velqor-gui/provisionproject/ResetTime.html");
  EXPECT_EQ(g_shared->core->validatePassword(kSerial, kUserPassword, 1, counter), 0);  // the fault was once
  ::unsetenv("VELQOR_OPEN_URL_COMMAND");
}

}  // namespace
