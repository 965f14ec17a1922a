// The token manager as a user sees it, on a private Xvfb display driven with xdotool: the tray
// window (docked into trayer, or the fallback window), its menu and double-click, the toasts of a
// token's arrival and removal (in the UI trace and on a screenshot), a second start, and "Quit".
#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>
#include <map>
#include <string>

#include "tests/manager/e2e/ManagerTokens.h"
#include "tests/manager/harness/ChildProgram.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/ScreenCheck.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using gui_harness::ChildProgram;
using gui_harness::TraceFile;

class TrayGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
    display = xvfb.display();
  }

  std::map<std::string, std::string> programEnvironment() {
    return {{"DISPLAY", display},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"XDG_DATA_HOME", data.path()},
            {"VELQOR_REGISTRY_DIR", registry.path()},
            {"VELQOR_HOME", home.path()},
            {"VELQOR_UI_TRACE", trace.path()},
            {"LD_LIBRARY_PATH", VELQOR_HIDBUS_LIBRARY_DIR},
            {"PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-no-pcscd"}};
  }

  bool startProgram(ChildProgram& program) {
    return program.start({VELQOR_MANAGER_PROGRAM}, programEnvironment(), files.path() + "/program.log");
  }

  // Opens the tray menu and picks its last entry, "Quit", with the keyboard.
  void chooseQuit(const std::string& trayWindow) {
    size_t menus = trace.count("menu \"Open|-|Quit\"");
    gui_harness::runOn(display, {"xdotool", "mousemove", "--window", trayWindow, "5", "5", "click", "3"});
    ASSERT_TRUE(trace.waitFor("menu \"Open|-|Quit\"", 20000, menus + 1));
    for (const char* key : {"Down", "Down", "Return"}) gui_harness::runOn(display, {"xdotool", "key", key});
  }

  gui_harness::XvfbServer xvfb;
  std::string display;
  tests::TempFolder runtime, data, registry, home, files;
  TraceFile trace{files.path() + "/trace.txt"};
};

TEST_F(TrayGuiTest, FallbackWindowToastsSecondStartDoubleClickAndQuit) {
  manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files.path(), "Gui User");
  std::string control = files.path() + "/control";
  std::vector<std::string> arguments = manager_tests::managerIssuerArguments(home.path());
  arguments.insert(arguments.end(), {"--control", control, "--token", manager_tests::hidTokenOptions("VKGUI1", "VK3000", token)});
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  ASSERT_TRUE(emulator.start());

  ChildProgram program;
  ASSERT_TRUE(startProgram(program));
  ASSERT_TRUE(trace.waitFor("tray \"fallback window\""));
  std::string tray = gui_harness::waitForWindowClass(display, "VelqorTrayWindow");
  ASSERT_FALSE(tray.empty());
  ASSERT_TRUE(trace.waitFor("toast \"Velqor DSC\" \"VelqorKey connected, please wait..\""));
  ASSERT_TRUE(trace.waitFor("toast \"Velqor DSC\" \"VelqorKey ready for dsc operation\""));

  // The toast on the screen: its pale background with dark text in it.
  std::string toast = gui_harness::waitForWindowClass(display, "VelqorToast");
  ASSERT_FALSE(toast.empty());
  gui_harness::Geometry where = gui_harness::windowGeometry(display, toast);
  std::string shot = files.path() + "/toast.ppm";
  ASSERT_TRUE(gui_harness::screenshot(display, shot));
  gui_harness::RegionColours colours =
      gui_harness::regionColours(shot, where.x, where.y, where.width, where.height, 0xF4F6FA);
  ASSERT_TRUE(colours.read);
  EXPECT_GT(colours.backgroundShare, 0.5);
  EXPECT_GT(colours.darkPixels, 30);

  // A second start signals the first, which opens its window, and ends with 0.
  ChildProgram second;
  ASSERT_TRUE(startProgram(second));
  EXPECT_EQ(second.waitForExit(30000), 0);
  ASSERT_TRUE(trace.waitFor("window-shown \"Velqor Token Manager\""));
  std::string window = gui_harness::waitForWindowClass(display, "VelqorTokenManager");
  ASSERT_FALSE(window.empty());
  gui_harness::runOn(display, {"xdotool", "key", "--window", window, "Escape"});
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor Token Manager\""));

  // Double-click opens it again.
  gui_harness::runOn(display, {"xdotool", "mousemove", "--window", tray, "5", "5", "click", "--repeat", "2",
                               "--delay", "80", "1"});
  EXPECT_TRUE(trace.waitFor("window-shown \"Velqor Token Manager\"", 20000, 2));

  // Pulling the token.
  std::ofstream(control) << "unplug VKGUI1\n";
  ASSERT_TRUE(trace.waitFor("toast \"Velqor DSC\" \"Token removed\""));

  chooseQuit(tray);
  EXPECT_EQ(program.waitForExit(30000), 0);

  // The menu opened at the icon in the screen's bottom right corner lies within the 1280x800 screen.
  std::string placed;
  for (const std::string& line : trace.lines())
    if (line.rfind("menu-at \"", 0) == 0) placed = line.substr(9, line.size() - 10);
  int x = -1, y = -1, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(placed.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << placed;
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + w, 1280);
  EXPECT_LE(y + h, 800);
}

TEST_F(TrayGuiTest, FreshTokenAsksForAPasswordChangeUntilItIsPulled) {
  std::string control = files.path() + "/control";
  std::vector<std::string> arguments = manager_tests::managerIssuerArguments(home.path());
  arguments.insert(arguments.end(), {"--control", control, "--token",
                                     "door=hid,serial=VKFRESH1,product=49,firmware=1.5.0,model=VK3000,fresh"});
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  ASSERT_TRUE(emulator.start());
  ChildProgram program;
  ASSERT_TRUE(startProgram(program));
  ASSERT_TRUE(trace.waitFor("window-shown \"Password Change Required\""));
  EXPECT_EQ(trace.count("message \"Password Change Required\" \"\\nUser password not yet changed.\\n\\nKindly change "
                        "the password by Clicking the Yes Button.\""),
            1u);
  std::ofstream(control) << "unplug VKFRESH1\n";
  ASSERT_TRUE(trace.waitFor("window-hidden \"Password Change Required\""));
  EXPECT_EQ(trace.count("window-shown \"Velqor Token Manager\""), 0u);  // pulled: the answer is No
  std::string tray = gui_harness::waitForWindowClass(display, "VelqorTrayWindow");
  ASSERT_FALSE(tray.empty());
  chooseQuit(tray);
  EXPECT_EQ(program.waitForExit(30000), 0);
}

TEST_F(TrayGuiTest, DocksIntoTheSystemTrayWhenOneRunsAndQuitEndsWithZero) {
  ChildProgram trayer;
  ASSERT_TRUE(trayer.start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                            "--heighttype", "pixel", "--height", "28", "--SetDockType", "true"},
                           {{"DISPLAY", display}}));
  // trayer owns the tray selection once its window exists.
  ASSERT_FALSE(gui_harness::waitForWindowClass(display, "trayer", 20000, gui_harness::Shown::Any).empty());
  ChildProgram program;
  ASSERT_TRUE(startProgram(program));
  ASSERT_TRUE(trace.waitFor("tray \"docked\""));
  std::string tray = gui_harness::waitForWindowClass(display, "VelqorTrayWindow");
  ASSERT_FALSE(tray.empty());
  chooseQuit(tray);
  EXPECT_EQ(program.waitForExit(30000), 0);
}

}  // namespace
