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
#include "tests/manager/harness/CloseRequest.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/KeyToWindow.h"
#include "tests/manager/harness/ScreenCheck.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/XWindows.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using gui_harness::ChildProgram;
using gui_harness::TraceFile;

// Safety bounds only: every wait ends as soon as its fact holds. They are far above what a
// sanitizer build needs on two busy cores, so only a program that never gets there hits them.
constexpr int kTraceBound = 120000;
constexpr int kExitBound = 120000;

// The "x y w h" of the last line starting with `prefix` and a quoted rectangle; false when none.
bool lastRectangle(const TraceFile& trace, const std::string& prefix, int& x, int& y, int& w, int& h) {
  std::string placed;
  for (const std::string& line : trace.lines())
    if (line.rfind(prefix + " \"", 0) == 0) placed = line.substr(prefix.size() + 2, line.size() - prefix.size() - 3);
  return std::sscanf(placed.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4;
}

class TrayGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
    display = xvfb.display();
  }

  // What a failure needs to be understood: the program's trace and output and the screen's windows.
  void TearDown() override {
    if (!HasFailure()) return;
    std::string traced, printed, line;
    for (const std::string& entry : trace.lines()) traced += entry + "\n";
    std::ifstream log(files.path() + "/program.log");
    while (std::getline(log, line)) printed += line + "\n";
    ADD_FAILURE() << "trace:\n" << traced << "program output:\n" << printed << "windows:\n"
                  << gui_harness::describeTopWindows(display);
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

  // Opens the tray menu and picks its last entry, "Quit", with the keyboard. The keys go only once
  // the menu window is viewable: the program grabs the keyboard for its menu before it maps it, and
  // keys sent earlier reach the window under the pointer, which drops them, and the menu then waits
  // for ever. The tray window is asked for again: the one found at the start may have been replaced.
  void chooseQuit() {
    std::string trayWindow = gui_harness::waitForWindowClass(display, "VelqorTrayWindow", kTraceBound);
    ASSERT_FALSE(trayWindow.empty());
    size_t menus = trace.count("menu-at \"");
    gui_harness::runOn(display, {"xdotool", "mousemove", "--window", trayWindow, "5", "5", "click", "3"});
    ASSERT_TRUE(trace.waitFor("menu-at \"", kTraceBound, menus + 1));
    EXPECT_EQ(trace.count("menu \"Open|-|Quit\""), menus + 1);
    int x = -1, y = -1, w = 0, h = 0;
    ASSERT_TRUE(lastRectangle(trace, "menu-at", x, y, w, h));
    ASSERT_FALSE(gui_harness::waitForPopupAt(display, x, y, kTraceBound).empty()) << "no menu window at " << x << "," << y;
    for (const char* key : {"Down", "Down", "Return"}) gui_harness::runOn(display, {"xdotool", "key", key});
    ASSERT_TRUE(trace.waitFor("menu-chosen \"Quit\"", kTraceBound));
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
  ASSERT_TRUE(trace.waitFor("tray \"fallback window\"", kTraceBound));
  std::string tray = gui_harness::waitForWindowClass(display, "VelqorTrayWindow", kTraceBound);
  ASSERT_FALSE(tray.empty());
  ASSERT_TRUE(trace.waitFor("toast \"Velqor DSC\" \"VelqorKey connected, please wait..\"", kTraceBound));
  ASSERT_TRUE(trace.waitFor("toast \"Velqor DSC\" \"VelqorKey ready for dsc operation\"", kTraceBound));

  // The toast on the screen: its pale background with dark text in it. Mapped comes before drawn, so
  // the screen is read until the toast's text shows (while the toast is up: it goes after 5 s).
  std::string toast = gui_harness::waitForWindowClass(display, "VelqorToast", kTraceBound);
  ASSERT_FALSE(toast.empty());
  gui_harness::Geometry where = gui_harness::windowGeometry(display, toast);
  std::string shot = files.path() + "/toast.ppm";
  gui_harness::RegionColours colours;
  while (gui_harness::windowViewable(display, toast)) {
    ASSERT_TRUE(gui_harness::screenshot(display, shot));
    colours = gui_harness::regionColours(shot, where.x, where.y, where.width, where.height, 0xF4F6FA);
    if (colours.read && colours.backgroundShare > 0.5 && colours.darkPixels > 30) break;
  }
  ASSERT_TRUE(colours.read) << "the toast went before it was seen drawn";
  EXPECT_GT(colours.backgroundShare, 0.5);
  EXPECT_GT(colours.darkPixels, 30);

  // A second start signals the first, which opens its window, and ends with 0.
  ChildProgram second;
  ASSERT_TRUE(startProgram(second));
  EXPECT_EQ(second.waitForExit(kExitBound), 0);
  ASSERT_TRUE(trace.waitFor("window-shown \"Velqor Token Manager\"", kTraceBound));
  std::string window = gui_harness::waitForWindowClass(display, "VelqorTokenManager", kTraceBound);
  ASSERT_FALSE(window.empty());
  // Closed as a desktop closes it.
  ASSERT_TRUE(gui_harness::sendCloseRequest(display, window));
  ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor Token Manager\"", kTraceBound));

  // Double-click opens it again.
  ASSERT_TRUE(gui_harness::windowViewable(display, tray));
  gui_harness::runOn(display, {"xdotool", "mousemove", "--window", tray, "5", "5", "click", "--repeat", "2",
                               "--delay", "80", "1"});
  EXPECT_TRUE(trace.waitFor("window-shown \"Velqor Token Manager\"", kTraceBound, 2));

  // Pulling the token.
  std::ofstream(control) << "unplug VKGUI1\n";
  ASSERT_TRUE(trace.waitFor("toast \"Velqor DSC\" \"Token removed\"", kTraceBound));

  ASSERT_NO_FATAL_FAILURE(chooseQuit());
  EXPECT_EQ(program.waitForExit(kExitBound), 0);

  // The menu opened at the icon in the screen's bottom right corner lies within the 1280x800 screen.
  int x = -1, y = -1, w = 0, h = 0;
  ASSERT_TRUE(lastRectangle(trace, "menu-at", x, y, w, h));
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
  ASSERT_TRUE(trace.waitFor("window-shown \"Password Change Required\"", kTraceBound));
  EXPECT_EQ(trace.count("message \"Password Change Required\" \"\\nUser password not yet changed.\\n\\nKindly change "
                        "the password by Clicking the Yes Button.\""),
            1u);
  std::ofstream(control) << "unplug VKFRESH1\n";
  ASSERT_TRUE(trace.waitFor("window-hidden \"Password Change Required\"", kTraceBound));
  EXPECT_EQ(trace.count("window-shown \"Velqor Token Manager\""), 0u);  // pulled: the answer is No
  ASSERT_NO_FATAL_FAILURE(chooseQuit());
  EXPECT_EQ(program.waitForExit(kExitBound), 0);
}

// Escape on the fallback icon leaves it up: the program stays within reach, its menu still quits.
TEST_F(TrayGuiTest, EscapeOnTheFallbackIconLeavesItAndItsMenuStillQuits) {
  ChildProgram program;
  ASSERT_TRUE(startProgram(program));
  ASSERT_TRUE(trace.waitFor("tray \"fallback window\"", kTraceBound));
  std::string tray = gui_harness::waitForWindowClass(display, "VelqorTrayWindow", kTraceBound);
  ASSERT_FALSE(tray.empty());
  ASSERT_TRUE(gui_harness::sendKeyToWindow(display, tray, "Escape"));
  // The menu opens from a click the program takes after the Escape: the icon was still there.
  ASSERT_NO_FATAL_FAILURE(chooseQuit());
  EXPECT_EQ(program.waitForExit(kExitBound), 0);
}

TEST_F(TrayGuiTest, DocksIntoTheSystemTrayWhenOneRunsAndQuitEndsWithZero) {
  ChildProgram trayer;
  ASSERT_TRUE(trayer.start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                            "--heighttype", "pixel", "--height", "28", "--SetDockType", "true"},
                           {{"DISPLAY", display}}));
  // trayer owns the tray selection once its window exists.
  ASSERT_FALSE(gui_harness::waitForWindowClass(display, "trayer", kTraceBound, gui_harness::Shown::Any).empty());
  ChildProgram program;
  ASSERT_TRUE(startProgram(program));
  ASSERT_TRUE(trace.waitFor("tray \"docked\"", kTraceBound));
  ASSERT_NO_FATAL_FAILURE(chooseQuit());
  EXPECT_EQ(program.waitForExit(kExitBound), 0);
}

}  // namespace
