// The token-manager window as a user meets it: the real program on a private 1920×1080 Xvfb
// display against the emulator program's tokens, driven with xdotool and checked through the UI
// trace and screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/manager/window/WindowGuiFixture.h"
#include "tests/manager/harness/WaitUntil.h"

namespace {

using manager_window_tests::WindowGuiTest;

// Opened by a second start, and shown again by one after its close button closed it, the window
// takes the input focus itself: no window manager gives it, the pointer rests in the screen's
// corner, and the password typed at once logs in.
TEST_F(WindowGuiTest, WindowOpenedAndShownAgainBySecondStartTakesTheKeys) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Focus User");
  gui_harness::runOn(display, {"xdotool", "mousemove", "0", "0"});
  startWithTokens({manager_tests::hidTokenOptions("VKFOC1", "VK-3300", token)}, 1);
  auto hasInputFocus = [this] {
    return gui_harness::waitUntil([&] { return gui_harness::runOn(display, {"xdotool", "getwindowfocus"}) == window; });
  };
  for (size_t opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening == 1 ? "opened" : "shown again");
    ASSERT_TRUE(hasInputFocus()) << "the window never took the input focus";
    gui_harness::runOn(display, {"xdotool", "type", "--delay", "15", "12345678"});
    gui_harness::runOn(display, {"xdotool", "key", "Return"});
    ASSERT_TRUE(trace.waitFor("options \"user VKFOC1 changed\"", 30000, opening));
    if (opening == 2) break;
    waitForAutomaticVersionCheck();
    size_t hidden = trace.count("window-hidden \"Velqor Token Manager\"");
    clickIn(window, manager_window_tests::kCloseX, manager_window_tests::kCloseY);
    ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor Token Manager\"", 30000, hidden + 1));
    gui_harness::runOn(display, {"xdotool", "mousemove", "0", "0"});
    size_t logins = trace.count("login-state \"user\"");
    gui_harness::ChildProgram second;
    ASSERT_TRUE(second.start({VELQOR_MANAGER_PROGRAM}, programEnvironment()));
    ASSERT_EQ(second.waitForExit(30000), 0);
    ASSERT_TRUE(trace.waitFor("login-state \"user\"", 30000, logins + 1));
    window = gui_harness::waitForWindowClass(display, "VelqorTokenManager");
    ASSERT_FALSE(window.empty());
  }
}

TEST_F(WindowGuiTest, LoginErrorsThenTheUserSeesTheCertificates) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Window User");
  startWithTokens({manager_tests::hidTokenOptions("VKWIN1", "VK-3300", token)}, 1);
  EXPECT_TRUE(trace.waitFor("token-shown \"VKWIN1 | VelqorKey | FIPS 140-2 L2\""));
  EXPECT_EQ(trace.count("device-list"), 0u);  // one token: no list
  referenceShot("token_manager_login.png");

  struct Attempt {
    const char* typed;
    const char* message;
  } attempts[] = {{"", "Password cannot be empty"},
                  {"abc", "Password is not of expected length"},
                  {"99999999", "Incorrect user password - Remaining attempts(9)"}};
  for (const Attempt& attempt : attempts) {
    size_t seen = trace.count(messageLine(attempt.message));
    loginWith(attempt.typed);
    expectMessage(attempt.message, seen);
  }
  EXPECT_TRUE(trace.waitFor("overlay \"Connecting token, please wait..\""));

  loginWith("12345678");
  ASSERT_TRUE(trace.waitFor("options \"user VKWIN1 changed\""));
  ASSERT_TRUE(trace.waitFor("certificates \"user 1 key-only 0\""));
  EXPECT_TRUE(trace.waitFor("certificate-card \"Window User | Valid\""));
  // The automatic version check runs once, after this first login.
  EXPECT_TRUE(trace.waitFor("overlay \"Checking update, Please wait...\""));
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor ProcessingDialog\"", 30000,
                            trace.count("window-shown \"Velqor ProcessingDialog\"")));

  // The green "Valid" badge of the first card.
  EXPECT_GT(shareOnceDrawn(0x228B57, 351 + 12 + 16 + 4, 55 + 320 + 42 + 8 + 12 + 4, 50, 10, 0.6), 0.6);
  referenceShot("token_manager_certificates.png");

  // The CA list holds the issuing certificate.
  clickIn(window, 351 + 470, 55 + 320 + 20);
  EXPECT_TRUE(trace.waitFor("certificates \"ca 1\""));

  // The card's print button: the page's lines read back from the PostScript.
  clickIn(window, 351 + 150, 55 + 320 + 20);
  ASSERT_TRUE(trace.waitFor("certificates \"user 1 key-only 0\"", 30000, 2));
  clickIn(window, 900, 487);
  ASSERT_TRUE(trace.waitFor("print \"Certificate Details\""));
  std::string page;
  gui_harness::waitUntil([&] {
    page = gui_harness::runOn(display, {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=txtwrite",
                                        "-sOutputFile=-", printFile});
    return page.find("Issuer (CN): Window User") != std::string::npos;
  });
  EXPECT_NE(page.find("Certificate CN: Window User"), std::string::npos) << page;
  EXPECT_EQ(page.find("Org (O): "), std::string::npos) << page;  // the subject has no "O="

  // Deleting the user certificate asks, checks the password and takes its key pair along.
  clickIn(window, 868, 556);  // the card's "Delete"
  std::string question = gui_harness::waitForWindowClass(display, "ConfirmationDialog");
  ASSERT_FALSE(question.empty());
  clickIn(question, 310, 250);
  ASSERT_TRUE(trace.waitFor("window-shown \"Velqor VerificationDialog\""));
  std::string verification = gui_harness::waitForWindowClass(display, "VerificationDialog");
  ASSERT_FALSE(verification.empty());
  size_t seen = trace.count(messageLine("Certificate successfully deleted"));
  typeInto(verification, 200, 180, "12345678");
  clickIn(verification, 315, 245);
  EXPECT_TRUE(trace.waitFor("overlay \"Deleting certificate, please wait..\""));
  expectMessage("Certificate successfully deleted", seen);
  EXPECT_TRUE(trace.waitFor("certificates \"user 0 key-only 0\""));
}

TEST_F(WindowGuiTest, TwoTokensListSwitchAndPull) {
  manager_tests::TokenFiles first = manager_tests::writeTokenFiles(files.path(), "First User");
  manager_tests::TokenFiles second = manager_tests::writeTokenFiles(files.path(), "Second User");
  startWithTokens({manager_tests::hidTokenOptions("VKTWOA", "VK-3300", first),
                   manager_tests::hidTokenOptions("VKTWOB", "VK-3300", second)},
                  2);
  ASSERT_TRUE(trace.waitFor("device-list \"2 "));
  ASSERT_TRUE(trace.waitFor("token-shown \"VKTWO"));
  std::string shown;
  for (const std::string& line : trace.lines())
    if (shown.empty() && line.find("token-shown \"VKTWO") != std::string::npos)
      shown = line.substr(line.find("VKTWO"), 6);
  std::string other = shown == "VKTWOA" ? "VKTWOB" : "VKTWOA";

  // The current token's button is green: the first of the list, below its heading.
  EXPECT_GT(shareOnceDrawn(0x228B57, 40 + 8 + 20, 55 + 120 + 22 + 10, 150, 10, 0.6), 0.6);

  // Logged in on the shown token, switching away and back keeps that login.
  loginWith("12345678");
  ASSERT_TRUE(trace.waitFor("options \"user " + shown + " changed\""));
  ASSERT_TRUE(trace.waitFor("overlay \"Checking update, Please wait...\""));
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor ProcessingDialog\"", 30000,
                            trace.count("window-shown \"Velqor ProcessingDialog\"")));
  clickIn(window, 40 + 8 + 60, 55 + 120 + 22 + 34 + 15);  // the second button
  ASSERT_TRUE(trace.waitFor("token-shown \"" + other));
  EXPECT_TRUE(trace.waitFor("login-state \"user\"", 30000, 2));
  size_t userOptions = trace.count("options \"user " + shown + " changed\"");
  clickIn(window, 40 + 8 + 60, 55 + 120 + 22 + 15);  // back to the first
  EXPECT_TRUE(trace.waitFor("options \"user " + shown + " changed\"", 30000, userOptions + 1));

  // Pulling the shown token shows the other one waiting for a login; pulling that too: no device.
  std::ofstream(control) << "unplug " << shown << "\n";
  ASSERT_TRUE(trace.waitFor("token-shown \"" + other, 30000, 2));
  std::ofstream(control) << "unplug " << other << "\n";
  ASSERT_TRUE(trace.waitFor("no-device"));
  EXPECT_TRUE(trace.waitFor("login-state \"disabled\""));
}

TEST_F(WindowGuiTest, FreshTokenChangesItsDefaultPasswordThenLogsIn) {
  startWithTokens({"door=hid,serial=VKFRESH2,product=49,firmware=1.5.0,model=VK-3300,fresh"}, 1, false);
  // The tray asks first; Yes opens the window, which asks for the new password at once.
  ASSERT_TRUE(trace.waitFor("window-shown \"Password Change Required\""));
  std::string prompt = gui_harness::waitForWindowClass(display, "CustomConfirmDialog");
  ASSERT_FALSE(prompt.empty());
  clickIn(prompt, 400, 335);
  ASSERT_TRUE(trace.waitFor("options \"user VKFRESH2 default\""));
  ASSERT_TRUE(trace.waitFor("window-shown \"Velqor ChangePasswordDialog\""));
  window = gui_harness::waitForWindowClass(display, "VelqorTokenManager");
  std::string dialog = gui_harness::waitForWindowClass(display, "ChangePasswordDialog");
  ASSERT_FALSE(dialog.empty());
  size_t seen = trace.count(messageLine("Password has been changed successfully, login with new password"));
  typeInto(dialog, 250, 260, "11112222");
  typeInto(dialog, 250, 320, "11112222");
  clickIn(dialog, 342, 405);
  EXPECT_TRUE(trace.waitFor("overlay \"Changing password, Please wait...\""));
  expectMessage("Password has been changed successfully, login with new password", seen);
  ASSERT_TRUE(trace.waitFor("login-state \"user\""));

  loginWith("11112222");
  EXPECT_TRUE(trace.waitFor("options \"user VKFRESH2 changed\""));
}

TEST_F(WindowGuiTest, AdministratorLoginOffersZeroizeAndLogout) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Admin User");
  startWithTokens({manager_tests::hidTokenOptions("VKADM1", "VK-3300", token)}, 1);
  clickIn(window, 40 + 201, 292 + 25);  // the role toggle's "Admin"
  ASSERT_TRUE(trace.waitFor("login-state \"admin\""));
  size_t seen = trace.count(messageLine("Incorrect admin password"));
  loginWith("00000000");
  expectMessage("Incorrect admin password", seen);
  loginWith("87654321");
  ASSERT_TRUE(trace.waitFor("options \"admin VKADM1\""));
  // Logout (the second button: zeroize comes first for a changed user password) returns to the login.
  size_t logins = trace.count("login-state \"user\"");
  clickIn(window, 40 + 134, 255 + 60 + 70 + 25);
  EXPECT_TRUE(trace.waitFor("login-state \"user\"", 30000, logins + 1));
}

TEST_F(WindowGuiTest, RenameAndVoluntaryPasswordChangeKeepTheLogin) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Rename User");
  startWithTokens({manager_tests::hidTokenOptions("VKREN1", "VK-3300", token)}, 1);
  loginWith("12345678");
  ASSERT_TRUE(trace.waitFor("options \"user VKREN1 changed\""));
  ASSERT_TRUE(trace.waitFor("overlay \"Checking update, Please wait...\""));
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor ProcessingDialog\"", 30000,
                            trace.count("window-shown \"Velqor ProcessingDialog\"")));

  struct Rename {
    std::string typed;
    const char* message;  // null: accepted
  } renames[] = {{std::string(65, 'n'), "Device name not valid"}, {"   ", "Device name not valid"},
                 {"  Desk Token  ", nullptr}};
  for (const Rename& rename : renames) {
    size_t seen = rename.message ? trace.count(messageLine(rename.message)) : 0;
    clickIn(window, 844, 148);  // the edit button beside the name
    gui_harness::runOn(display, {"xdotool", "key", "ctrl+a", "BackSpace"});
    gui_harness::runOn(display, {"xdotool", "type", "--delay", "5", rename.typed});
    gui_harness::runOn(display, {"xdotool", "key", "Return"});
    if (rename.message) expectMessage(rename.message, seen);
    else EXPECT_TRUE(trace.waitFor("renamed \"VKREN1 | Desk Token\""));
  }

  // A wrong old password, then the right one: the user stays logged in with the new password.
  size_t logins = trace.count("login-state \"user\"");
  struct Change {
    const char* old;
    const char* message;
  } changes[] = {{"99999999", "Current password is incorrect, Remaining attempts(9)"},
                 {"12345678", "Password has been changed successfully, login with new password"}};
  for (const Change& change : changes) {
    size_t seen = trace.count(messageLine(change.message));
    clickIn(window, 174, 350);  // "Change Password"
    std::string dialog = gui_harness::waitForWindowClass(display, "ChangePasswordDialog");
    ASSERT_FALSE(dialog.empty());
    typeInto(dialog, 250, 200, change.old);
    typeInto(dialog, 250, 260, "55556666");
    typeInto(dialog, 250, 320, "55556666");
    clickIn(dialog, 342, 405);
    expectMessage(change.message, seen);
  }
  EXPECT_EQ(trace.count("login-state \"user\""), logins);
}

TEST_F(WindowGuiTest, TokenPulledWhileItsSettingsAreOpenSwitchesNothing) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Settings User");
  startWithTokens({manager_tests::hidTokenOptions("VKSET1", "VK-3300", token)}, 1);
  loginWith("12345678");
  ASSERT_TRUE(trace.waitFor("options \"user VKSET1 changed\""));
  ASSERT_TRUE(trace.waitFor("overlay \"Checking update, Please wait...\""));
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor ProcessingDialog\"", 30000,
                            trace.count("window-shown \"Velqor ProcessingDialog\"")));
  clickIn(window, 895, 120);  // the settings button
  ASSERT_TRUE(trace.waitFor("window-shown \"Velqor SettingsDialog\""));
  std::ofstream(control) << "unplug VKSET1\n";
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor SettingsDialog\""));
  ASSERT_TRUE(trace.waitFor("no-device", 30000, 2));
  EXPECT_TRUE(trace.waitFor("login-state \"disabled\"", 30000, 2));
  EXPECT_EQ(trace.count("single-sign-on"), 0u);
}

TEST_F(WindowGuiTest, TokenWhoseReadFailsAfterALogoutIsNeverOfferedForProvisioning) {
  manager_tests::TokenFiles first = manager_tests::writeTokenFiles(files.path(), "Read User");
  manager_tests::TokenFiles second = manager_tests::writeTokenFiles(files.path(), "Other User");
  startWithTokens({manager_tests::hidTokenOptions("VKREADA", "VK-3300", first),
                   manager_tests::hidTokenOptions("VKREADB", "VK-3300", second)},
                  2);
  ASSERT_TRUE(trace.waitFor("device-list \"2 "));
  ASSERT_TRUE(trace.waitFor("token-shown \"VKREAD"));
  std::string shown;
  for (const std::string& line : trace.lines())
    if (shown.empty() && line.find("token-shown \"VKREAD") != std::string::npos)
      shown = line.substr(line.find("VKREAD"), 7);
  std::string other = shown == "VKREADA" ? "VKREADB" : "VKREADA";
  constexpr int kListX = 40 + 8 + 60, kFirstEntryY = 55 + 120 + 22 + 15, kSecondEntryY = kFirstEntryY + 34;

  // An administrator login and its logout leave the token's record without its serial; from the
  // logout on, the token's information read fails while it stays connected (the fault is given
  // two window round trips before the read it is for).
  clickIn(window, 40 + 201, 292 + 25);  // the role toggle's "Admin"
  ASSERT_TRUE(trace.waitFor("login-state \"admin\""));
  loginWith("87654321");
  ASSERT_TRUE(trace.waitFor("options \"admin " + shown + "\""));
  std::ofstream(control) << "fault " << shown << " code:40@1*always\n";
  size_t logins = trace.count("login-state \"user\"");
  clickIn(window, 40 + 134, 273 + 60 + 70 + 25);  // logout: the second button below the device list
  ASSERT_TRUE(trace.waitFor("login-state \"user\"", 30000, logins + 1));

  // Away to the other token and back to the first.
  clickIn(window, kListX, kSecondEntryY);
  ASSERT_TRUE(trace.waitFor("token-shown \"" + other));
  clickIn(window, kListX, kFirstEntryY);
  ASSERT_TRUE(trace.waitFor("token-read-failed \"" + shown + "\""));
  EXPECT_TRUE(trace.waitFor("no-device"));
  EXPECT_TRUE(trace.waitFor("login-state \"disabled\""));

  // Its list entry reads it again; once the token answers, it is shown for a login.
  size_t shownBefore = trace.count("token-shown \"" + shown);
  std::ofstream(control) << "clear-faults " << shown << "\n";
  clickIn(window, kListX, kFirstEntryY);
  ASSERT_TRUE(trace.waitFor("token-shown \"" + shown, 30000, shownBefore + 1));
  EXPECT_TRUE(trace.waitFor("login-state \"user\"", 30000, logins + 2));
  for (const std::string& line : trace.lines()) EXPECT_EQ(line.find("Blank Token Detected"), std::string::npos) << line;
}

}  // namespace
