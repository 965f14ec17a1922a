// The window's certificate and maintenance flows as a user meets them: the viewer opened from a
// card, certificate files imported through the import dialog and FLTK's own file chooser, refresh,
// zeroize, and initialise after the user password is blocked; the real program against the
// emulator program's tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/manager/services/CertificateFiles.h"
#include "tests/manager/window/WindowGuiFixture.h"
#include "tests/manager/harness/WaitUntil.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using manager_window_tests::WindowGuiTest;

// Design positions at scale 1.0: the window's and its dialogs' own coordinates.
constexpr int kImportOptionX = 174, kImportOptionY = 280;  // the first user option
constexpr int kRefreshX = 930, kRefreshY = 120;
constexpr int kCaToggleX = 351 + 470, kCaToggleY = 55 + 320 + 20;
constexpr int kViewCertificateX = 445, kFirstCardActionsY = 556;
constexpr int kViewerCloseX = 753, kViewerCloseY = 652;
constexpr int kBrowseX = 396, kBrowseY = 220, kPfxPasswordX = 250, kPfxPasswordY = 280;
constexpr int kImportX = 352, kImportY = 360;
constexpr int kAdminToggleX = 241, kAdminToggleY = 317;
constexpr int kFirstAdminOptionY = 340, kSecondAdminOptionY = 410, kAdminOptionX = 174;
constexpr int kConfirmYesX = 310, kConfirmYesY = 250;
constexpr int kVerificationFieldX = 200, kVerificationFieldY = 180, kVerificationOkX = 315, kVerificationOkY = 245;

const char* const kImported = "Certificate successfully imported";

class WindowFlowsGuiTest : public WindowGuiTest {
 protected:
  void logInAsAdmin(const std::string& serial) {
    size_t admins = trace.count("options \"admin " + serial + "\"");
    size_t toggles = trace.count("login-state \"admin\"");
    clickIn(window, kAdminToggleX, kAdminToggleY);
    ASSERT_TRUE(trace.waitFor("login-state \"admin\"", 30000, toggles + 1));
    loginWith("87654321");
    ASSERT_TRUE(trace.waitFor("options \"admin " + serial + "\"", 30000, admins + 1));
  }

  // The import option, Browse, the path typed into FLTK's chooser, a PFX's password, then Import.
  void importThroughTheDialog(const std::string& path, const std::string& password) {
    size_t dialogs = trace.count("window-shown \"Velqor ImportDialog\"");
    clickIn(window, kImportOptionX, kImportOptionY);
    ASSERT_TRUE(trace.waitFor("window-shown \"Velqor ImportDialog\"", 30000, dialogs + 1));
    std::string dialog = gui_harness::waitForWindowClass(display, "ImportDialog");
    ASSERT_FALSE(dialog.empty());
    clickIn(dialog, kBrowseX, kBrowseY);
    ASSERT_NO_FATAL_FAILURE(chooseInPlainChooser("Select PFX File", path));
    gui_harness::waitUntil([&] { return windowNamed("Select PFX File").empty(); });
    if (!password.empty()) {
      gui_harness::runOn(display, {"xdotool", "windowfocus", "--sync", dialog});
      typeInto(dialog, kPfxPasswordX, kPfxPasswordY, password);
    }
    clickIn(dialog, kImportX, kImportY);
  }

  // The confirmation's Yes, then the verification asking for the user password.
  void confirmAndVerify(const std::string& password) {
    std::string question = gui_harness::waitForWindowClass(display, "ConfirmationDialog");
    ASSERT_FALSE(question.empty());
    size_t verifications = trace.count("window-shown \"Velqor VerificationDialog\"");
    clickIn(question, kConfirmYesX, kConfirmYesY);
    if (password.empty()) return;
    ASSERT_TRUE(trace.waitFor("window-shown \"Velqor VerificationDialog\"", 30000, verifications + 1));
    std::string verification = gui_harness::waitForWindowClass(display, "VerificationDialog");
    ASSERT_FALSE(verification.empty());
    typeInto(verification, kVerificationFieldX, kVerificationFieldY, password);
    clickIn(verification, kVerificationOkX, kVerificationOkY);
  }
};

TEST_F(WindowFlowsGuiTest, ViewerImportTableAndRefresh) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Import Window User");
  // The first certificate written finds the storage full (code 40 for "setCertificate", 83).
  startWithTokens({manager_tests::hidTokenOptions("VKIMPW", "VK-3300", token) + ",fault=code:40@83*1"}, 1);
  logInAsUser("VKIMPW");
  ASSERT_TRUE(trace.waitFor("certificates \"user 1 key-only 0\""));

  // The first card's "View Certificate" opens the viewer; its Close button ends it.
  clickIn(window, kViewCertificateX, kFirstCardActionsY);
  ASSERT_TRUE(trace.waitFor("window-shown \"Certificate Viewer\""));
  std::string viewer = waitForWindowNamed("Certificate Viewer");
  ASSERT_FALSE(viewer.empty());
  // Centred over the window, as the other dialogs are.
  gui_harness::Geometry over = gui_harness::windowGeometry(display, window);
  gui_harness::Geometry shown = gui_harness::windowGeometry(display, viewer);
  EXPECT_NEAR(shown.x + shown.width / 2, over.x + over.width / 2, 1);
  EXPECT_NEAR(shown.y + shown.height / 2, over.y + over.height / 2, 1);
  clickIn(viewer, kViewerCloseX, kViewerCloseY);
  ASSERT_TRUE(trace.waitFor("window-hidden \"Certificate Viewer\""));

  tests::Certificate der = tests::makeCertificate(tests::KeyKind::Rsa2048, "Der Import");
  tests::Certificate pem = tests::makeCertificate(tests::KeyKind::EcP256, "Pem Import");
  tests::Certificate withKey = tests::makeCertificate(tests::KeyKind::Rsa2048, "Pfx Import");
  std::string derPath = files.path() + "/plain.cer", pemPath = files.path() + "/text.crt";
  std::string pfxPath = files.path() + "/signer.pfx";
  manager_tests::writeFile(derPath, der.der());
  manager_tests::writeFile(pemPath, pem.pem());
  tests::PfxOptions pfx;
  pfx.password = tests::PfxPassword::given("pfx-secret");
  manager_tests::writeFile(pfxPath, tests::makePfx(withKey, {}, pfx));

  struct Import {
    const char* name;
    std::string path, password;
    const char* message;
    const char* certificates;  // the user list afterwards (certificates without a key go to the CA list)
  } imports[] = {
      {"storage full", derPath, "",
       "The certificate storage is full. Please delete unused certificates before proceeding.", nullptr},
      {"DER", derPath, "", kImported, "certificates \"user 1 key-only 0\""},
      {"PEM with LF", pemPath, "", kImported, "certificates \"user 1 key-only 0\""},
      {"PFX", pfxPath, "pfx-secret", kImported, "certificates \"user 2 key-only 0\""},
      {"the same PFX again", pfxPath, "pfx-secret", "Certificate already available", "certificates \"user 2 key-only 0\""},
  };
  for (const Import& import : imports) {
    SCOPED_TRACE(import.name);
    size_t seen = trace.count(messageLine(import.message));
    size_t lists = trace.count("certificates \"user ");
    ASSERT_NO_FATAL_FAILURE(importThroughTheDialog(import.path, import.password));
    ASSERT_TRUE(trace.waitFor("overlay \"Importing certificate, Please wait...\"", 30000, 1 + (&import - imports)));
    ASSERT_NO_FATAL_FAILURE(expectMessage(import.message, seen));
    if (import.certificates) EXPECT_TRUE(trace.waitFor(import.certificates));
    else EXPECT_EQ(trace.count("certificates \"user "), lists);
  }

  EXPECT_TRUE(trace.waitFor("certificate-card \"Pfx Import | Valid\""));

  // Refresh reads the token again: the PFX's certificate with its key among the user's, the issuer,
  // the DER and the PEM certificate in the CA list.
  size_t options = trace.count("options \"user VKIMPW changed\"");
  size_t lists = trace.count("certificates \"user 2 key-only 0\"");
  clickIn(window, kRefreshX, kRefreshY);
  EXPECT_TRUE(trace.waitFor("overlay \"Refreshing token, please wait..\""));
  EXPECT_TRUE(trace.waitFor("options \"user VKIMPW changed\"", 30000, options + 1));
  EXPECT_TRUE(trace.waitFor("certificates \"user 2 key-only 0\"", 30000, lists + 1));
  clickIn(window, kCaToggleX, kCaToggleY);
  EXPECT_TRUE(trace.waitFor("certificates \"ca 3\""));
}

TEST_F(WindowFlowsGuiTest, ZeroizeThenInitialiseAfterTheUserIsBlocked) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Maintenance User");
  startWithTokens({manager_tests::hidTokenOptions("VKMNT1", "VK-3300", token)}, 1);

  // Zeroize: the administrator's option, confirmed, and the user password checked first.
  logInAsAdmin("VKMNT1");
  size_t zeroized = trace.count(messageLine("Token zeroized successfully"));
  clickIn(window, kAdminOptionX, kFirstAdminOptionY);
  confirmAndVerify("12345678");
  EXPECT_TRUE(trace.waitFor("overlay \"Zeroizing token, please wait..\""));
  expectMessage("Token zeroized successfully", zeroized);
  size_t logins = trace.count("login-state \"user\"");
  clickIn(window, kAdminOptionX, kSecondAdminOptionY);  // logout
  ASSERT_TRUE(trace.waitFor("login-state \"user\"", 30000, logins + 1));

  // Ten wrong user passwords block the user.
  for (int left = 9; left >= 0; --left) {
    std::string message = left > 0 ? "Incorrect user password - Remaining attempts(" + std::to_string(left) + ")"
                                   : std::string("Password blocked, kindly reinitialise the device");
    size_t seen = trace.count(messageLine(message));
    loginWith("99999999");
    expectMessage(message, seen);
  }

  // A blocked user: the administrator is offered initialise first; the token is shown again after it.
  logInAsAdmin("VKMNT1");
  size_t initialised = trace.count(messageLine("Token initialised successfully"));
  size_t shown = trace.count("token-shown \"VKMNT1 ");
  clickIn(window, kAdminOptionX, kFirstAdminOptionY);
  confirmAndVerify("");
  EXPECT_TRUE(trace.waitFor("overlay \"Initialising token, please wait..\""));
  expectMessage("Token initialised successfully", initialised);
  EXPECT_TRUE(trace.waitFor("token-shown \"VKMNT1 ", 30000, shown + 1));
}

}  // namespace
