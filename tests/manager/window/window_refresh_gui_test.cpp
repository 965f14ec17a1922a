// The real program against the emulator program: logged in, the token's information read starts to
// fail, and Refresh finds it so. As when the token is shown afresh and its read fails, no option of
// the earlier state stays (Change Password opens nothing) and the login is disabled.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/manager/window/WindowGuiFixture.h"

namespace {

using manager_window_tests::WindowGuiTest;

// Design positions at scale 1.0: the information panel's Refresh and, of a certificate token's
// user options, Change Password (the second button).
constexpr int kRefreshX = 930, kRefreshY = 120;
constexpr int kChangePasswordX = 174, kChangePasswordY = 350;
constexpr int kCloseX = 1000 - 45 + 15, kCloseY = 20 + 15;  // the title bar's close button

TEST_F(WindowGuiTest, FailedReadAtRefreshLeavesNoOptionAndTheLoginDisabled) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Refresh User");
  startWithTokens({manager_tests::hidTokenOptions("VKRFR1", "VK-3300", token)}, 1);
  ASSERT_NO_FATAL_FAILURE(logInAsUser("VKRFR1"));

  // From now on the token answers its information read with an error; it stays connected.
  std::ofstream(control) << "fault VKRFR1 code:40@1*always\n";
  size_t pictures = trace.count("no-device");
  size_t disabled = trace.count("login-state \"disabled\"");
  clickIn(window, kRefreshX, kRefreshY);
  ASSERT_TRUE(trace.waitFor("overlay \"Refreshing token, please wait..\""));
  ASSERT_TRUE(trace.waitFor("token-read-failed \"VKRFR1\""));
  EXPECT_TRUE(trace.waitFor("no-device", 30000, pictures + 1));
  EXPECT_TRUE(trace.waitFor("login-state \"disabled\"", 30000, disabled + 1));

  // Where Change Password stood, a click opens nothing. The window handles its clicks in order: once
  // the close button's click has hidden it, the first one was handled too.
  size_t dialogs = trace.count("window-shown \"Velqor ChangePasswordDialog\"");
  size_t hidden = trace.count("window-hidden \"Velqor Token Manager\"");
  clickIn(window, kChangePasswordX, kChangePasswordY);
  clickIn(window, kCloseX, kCloseY);
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor Token Manager\"", 30000, hidden + 1));
  EXPECT_EQ(trace.count("window-shown \"Velqor ChangePasswordDialog\""), dialogs);
}

}  // namespace
