// More of the window as a user meets it: a certificate exported through the card's Export and FLTK's
// own save chooser, the fingerprint option of a token with a sensor, and an update offered by the
// version service after login; the real program against the emulator program's tokens.
#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/registry.h"
#include "tests/manager/fake_version_service/FakeVersionService.h"
#include "tests/manager/window/WindowGuiFixture.h"
#include "tests/manager/harness/WaitUntil.h"

namespace {

using manager_window_tests::WindowGuiTest;

// Design positions at scale 1.0: the window's and its dialogs' own coordinates.
constexpr int kExportX = 586, kFirstCardActionsY = 556;  // the first card's second action
// A token with a sensor and no finger: the fingerprint option comes first, below the device list.
constexpr int kFingerprintOptionX = 174, kFingerprintOptionY = 350;
constexpr int kFingerprintCloseX = 419, kFingerprintCloseY = 448;  // the dialog's Close
constexpr int kUpdateYesX = 350, kUpdateYesY = 310;                 // the update offer's Yes

class WindowMoreGuiTest : public WindowGuiTest {
 protected:
  static std::string fileText(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  static std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
};

TEST_F(WindowMoreGuiTest, ExportWritesTheCertificatesDer) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Export Window User");
  startWithTokens({manager_tests::hidTokenOptions("VKEXPW", "VK-3300", token)}, 1);
  logInAsUser("VKEXPW");
  ASSERT_TRUE(trace.waitFor("certificates \"user 1 key-only 0\""));

  std::string exported = files.path() + "/exported.cer";
  size_t seen = trace.count(messageLine("Certificate exported successfully"));
  clickIn(window, kExportX, kFirstCardActionsY);
  ASSERT_NO_FATAL_FAILURE(chooseInPlainChooser("Save Certificate", exported));
  ASSERT_NO_FATAL_FAILURE(expectMessage("Certificate exported successfully", seen));
  EXPECT_EQ(fileBytes(exported), token.user.der());
}

// The fingerprint option of a token with a sensor opens the fingerprint dialog with its count, and
// its Close gives the window back with the token's options built again.
TEST_F(WindowMoreGuiTest, FingerprintOptionOpensTheDialogAndCloseReturns) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Sensor Window User");
  // A model whose fifth character is '0' has a sensor.
  startWithTokens({manager_tests::hidTokenOptions("VKFPW1", "VK-3000", token)}, 1);
  size_t notEnrolled =
      trace.count(messageLine("Fingerprint not enrolled yet, kindly enroll atleast one finger to continue.."));
  loginWith("12345678");
  ASSERT_TRUE(trace.waitFor("options \"user VKFPW1 changed\""));
  ASSERT_NO_FATAL_FAILURE(
      expectMessage("Fingerprint not enrolled yet, kindly enroll atleast one finger to continue..", notEnrolled));
  ASSERT_NO_FATAL_FAILURE(waitForAutomaticVersionCheck());

  size_t options = trace.count("options \"user VKFPW1 changed\"");
  // A spot of the window that the dialog leaves uncovered: under the overlays it is dimmed once.
  constexpr int kSpotX = 960, kSpotY = 700;
  unsigned before = pixelAt(kSpotX, kSpotY);
  unsigned dimmed = 0;
  for (int shift = 16; shift >= 0; shift -= 8)
    dimmed = dimmed << 8 | (0x1E * 190 + ((before >> shift) & 0xFF) * 65 + 127) / 255;
  auto dimmedOnce = [&](unsigned seen) {
    for (int shift = 0; shift <= 16; shift += 8)
      if (std::abs(static_cast<int>((seen >> shift) & 0xFF) - static_cast<int>((dimmed >> shift) & 0xFF)) > 2)
        return false;
    return true;
  };
  clickIn(window, kFingerprintOptionX, kFingerprintOptionY);
  ASSERT_TRUE(trace.waitFor("fingerprints \"0 of 10 enrolled\""));
  ASSERT_TRUE(trace.waitFor("window-shown \"Velqor FingerPrintManagementDialog\""));
  std::string dialog = gui_harness::waitForWindowClass(display, "FingerPrintManagementDialog");
  ASSERT_FALSE(dialog.empty());
  // "Fetching..." gave way to "Please wait...", and the dialog shows its own overlay: the window
  // stays dimmed once the whole time the dialog is open.
  unsigned seen = 0;
  gui_harness::waitUntil([&] { return dimmedOnce(seen = pixelAt(kSpotX, kSpotY)); });
  EXPECT_TRUE(dimmedOnce(seen)) << std::hex << before << " became " << seen << ", not " << dimmed;
  clickIn(dialog, kFingerprintCloseX, kFingerprintCloseY);
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor FingerPrintManagementDialog\""));
  // Back in the window, its user options are built again for the token, still without a finger.
  ASSERT_TRUE(trace.waitFor("options \"user VKFPW1 changed\"", 30000, options + 1));
  ASSERT_NO_FATAL_FAILURE(
      expectMessage("Fingerprint not enrolled yet, kindly enroll atleast one finger to continue..", notEnrolled + 1));
}

// The first login's automatic check finds a newer version at the configured service: the offer is
// shown, and its Yes opens the download address in the browser.
TEST_F(WindowMoreGuiTest, UpdateOfferedAfterLoginOpensTheDownload) {
  std::string scenario = files.path() + "/scenario", requests = files.path() + "/requests";
  manager_tests::VersionScenario answer;
  answer.body = R"({"version":"99.0.0.0","url":"https://dl.example/v99"})";
  manager_tests::writeVersionScenario(scenario, answer);
  manager_tests::FakeVersionService service(scenario, requests);
  std::ofstream(registry.path() + "/HKLM.reg")
      << "[" << platform::registry::kVelqorKey << "]\n\"VersionServiceBase\"=\"" << service.baseUrl() << "\"\n";
  std::string browser = files.path() + "/browser", opened = files.path() + "/opened";
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  ::chmod(browser.c_str(), 0700);
  extraEnvironment["VELQOR_OPEN_URL_COMMAND"] = browser;

  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Update Window User");
  startWithTokens({manager_tests::hidTokenOptions("VKUPDW", "VK-3300", token)}, 1);
  loginWith("12345678");
  ASSERT_TRUE(trace.waitFor("options \"user VKUPDW changed\""));
  ASSERT_TRUE(trace.waitFor("overlay \"Checking update, Please wait...\""));
  ASSERT_TRUE(trace.waitFor("window-shown \"Velqor UpdateCheckDialog\""));
  std::string offer = gui_harness::waitForWindowClass(display, "UpdateCheckDialog");
  ASSERT_FALSE(offer.empty());
  clickIn(offer, kUpdateYesX, kUpdateYesY);
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor UpdateCheckDialog\""));
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor ProcessingDialog\"", 30000,
                            trace.count("window-shown \"Velqor ProcessingDialog\"")));
  gui_harness::waitUntil([&] { return !fileText(opened).empty(); });
  EXPECT_EQ(fileText(opened), "https://dl.example/v99\n");
  EXPECT_EQ(service.requestCount(), 1u);
  EXPECT_NE(fileText(requests).find("GET /service/getVersionInfo?"), std::string::npos);
}

}  // namespace
