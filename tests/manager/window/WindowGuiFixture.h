#pragma once
// The window tests' fixture: a private 1920×1080 Xvfb, the emulator program with the test's tokens,
// the real program with its window opened by a second start, and the moves a user makes in it
// (xdotool against the window's own coordinates at scale 1.0), checked through the UI trace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/manager/e2e/ManagerTokens.h"
#include "tests/manager/harness/ChildProgram.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/ScreenCheck.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/WaitUntil.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace manager_window_tests {

// Design positions at scale 1.0 (the window's own coordinates).
inline constexpr int kInputX = 174, kInputY = 387;  // the password field of the login panel
inline constexpr int kCloseX = 970, kCloseY = 35;   // the title bar's close button
inline constexpr int kMessageOkX = 240, kMessageOkY = 245;
inline constexpr int kChooserFileNameX = 300, kChooserFileNameY = 321;  // FLTK's own file chooser

class WindowGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.start("1920x1080x24")) << "Xvfb did not start";
    display = xvfb.display();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : trace.lines()) std::cerr << "trace: " << line << "\n";
    std::ifstream log(files.path() + "/program.log");
    std::cerr << "program log:\n" << log.rdbuf() << "\n";
  }

  std::map<std::string, std::string> programEnvironment() {
    std::map<std::string, std::string> environment = extraEnvironment;
    environment.insert({{"DISPLAY", display},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"XDG_DATA_HOME", data.path()},
            {"VELQOR_REGISTRY_DIR", registry.path()},
            {"VELQOR_HOME", home.path()},
            {"VELQOR_UI_TRACE", trace.path()},
            {"VELQOR_PRINT_FILE", printFile},
            {"LD_LIBRARY_PATH", VELQOR_HIDBUS_LIBRARY_DIR},
            {"PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-no-pcscd"}});
    // FLTK's own file chooser, typed into by xdotool, unless a test opens the desktop's.
    if (plainChooser) environment.insert({"VELQOR_UI_PLAIN_CHOOSER", "1"});
    return environment;
  }

  // Starts the emulator with the given tokens, the program, and opens its window with a second start.
  void startWithTokens(const std::vector<std::string>& tokens, size_t readyToasts, bool openWindow = true) {
    std::vector<std::string> arguments = manager_tests::managerIssuerArguments(home.path());
    arguments.insert(arguments.end(), {"--control", control});
    for (const std::string& token : tokens) arguments.insert(arguments.end(), {"--token", token});
    emulator = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
    ASSERT_TRUE(emulator->start());
    ASSERT_TRUE(program.start({VELQOR_MANAGER_PROGRAM}, programEnvironment(), files.path() + "/program.log"));
    // Every token is read before its toast: a bound only a hang reaches, also while the machine is
    // busy with the other tests' many processes.
    ASSERT_TRUE(trace.waitFor("VelqorKey ready for dsc operation", 120000, readyToasts));
    if (!openWindow) return;
    gui_harness::ChildProgram second;
    ASSERT_TRUE(second.start({VELQOR_MANAGER_PROGRAM}, programEnvironment()));
    ASSERT_EQ(second.waitForExit(30000), 0);
    window = gui_harness::waitForWindowClass(display, "VelqorTokenManager");
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(trace.waitFor("login-state \"user\""));
  }

  void clickIn(const std::string& target, int x, int y) {
    gui_harness::runOn(display, {"xdotool", "mousemove", "--window", target, std::to_string(x), std::to_string(y),
                                 "click", "1"});
  }

  // Types a password into the login field and presses Enter.
  void loginWith(const std::string& password) {
    // No window manager: the test gives the keyboard focus itself.
    gui_harness::runOn(display, {"xdotool", "windowfocus", window});
    clickIn(window, kInputX, kInputY);
    if (!password.empty()) gui_harness::runOn(display, {"xdotool", "type", "--delay", "15", password});
    gui_harness::runOn(display, {"xdotool", "key", "Return"});
  }

  // Types into a field of a dialog at its own coordinates.
  void typeInto(const std::string& dialog, int x, int y, const std::string& text) {
    clickIn(dialog, x, y);
    gui_harness::runOn(display, {"xdotool", "type", "--delay", "15", text});
  }

  // The first login's automatic version check holds the window until it ends.
  void waitForAutomaticVersionCheck() {
    ASSERT_TRUE(trace.waitFor("overlay \"Checking update, Please wait...\""));
    ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor ProcessingDialog\"", 30000,
                              trace.count("window-shown \"Velqor ProcessingDialog\"")));
  }

  // Logs the user in and lets the automatic version check of the first login finish.
  void logInAsUser(const std::string& serial) {
    loginWith("12345678");
    ASSERT_TRUE(trace.waitFor("options \"user " + serial + " changed\""));
    waitForAutomaticVersionCheck();
  }

  // A mapped window with that exact title; "" when there is none.
  std::string windowNamed(const std::string& title) {
    std::string found = gui_harness::runOn(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    return found.substr(0, found.find('\n'));
  }

  std::string waitForWindowNamed(const std::string& title) {
    std::string found;
    gui_harness::waitUntil([&] { return !(found = windowNamed(title)).empty(); });
    return found;
  }

  // Types an absolute path into FLTK's chooser with that title and accepts it.
  void chooseInPlainChooser(const std::string& title, const std::string& path) {
    ASSERT_NO_FATAL_FAILURE(typeInPlainChooser(title, path));
    gui_harness::runOn(display, {"xdotool", "key", "Return"});
  }

  // Types an absolute path into the file name field of FLTK's chooser with that title.
  void typeInPlainChooser(const std::string& title, const std::string& path) {
    std::string chooser = waitForWindowNamed(title);
    ASSERT_FALSE(chooser.empty()) << title;
    // No window manager: the test gives the chooser the keyboard; its file name field has the focus.
    gui_harness::runOn(display, {"xdotool", "windowfocus", "--sync", chooser});
    clickIn(chooser, kChooserFileNameX, kChooserFileNameY);
    gui_harness::runOn(display, {"xdotool", "key", "End", "shift+Home", "BackSpace"});  // the folder it starts in
    // Typed from "//": FLTK's chooser completes a name in the root folder only so (a single "/" lists
    // the start folder), and its completions land at the typed text's own offsets.
    gui_harness::runOn(display, {"xdotool", "type", "--delay", "10", "/" + path});
  }

  static std::string messageLine(const std::string& text) {
    return "message \"Velqor VelqorMessageBox\" \"" + text + "\"";
  }

  // Waits for the message box with the text (seen: how often it was there before the action) and
  // closes it with its OK button.
  void expectMessage(const std::string& text, size_t seen) {
    std::string line = messageLine(text);
    size_t hidden = trace.count("window-hidden \"Velqor VelqorMessageBox\"");
    ASSERT_TRUE(trace.waitFor(line, 30000, seen + 1)) << text;
    std::string box = gui_harness::waitForWindowClass(display, "VelqorMessageBox");
    ASSERT_FALSE(box.empty());
    clickIn(box, kMessageOkX, kMessageOkY);
    ASSERT_TRUE(trace.waitFor("window-hidden \"Velqor VelqorMessageBox\"", 20000, hidden + 1));
  }

  // With VELQOR_REFERENCE_SHOTS=<folder> the window's picture is saved there as a reference shot.
  void referenceShot(const std::string& name) {
    const char* folder = std::getenv("VELQOR_REFERENCE_SHOTS");
    if (folder && *folder) gui_harness::runOn(display, {"import", "-window", window, std::string(folder) + "/" + name});
  }

  double shareOf(unsigned colour, int x, int y, int w, int h) {
    std::string shot = files.path() + "/shot.ppm";
    if (!gui_harness::screenshot(display, shot)) return -1;
    gui_harness::Geometry where = gui_harness::windowGeometry(display, window);
    return gui_harness::regionColours(shot, where.x + x, where.y + y, w, h, colour).backgroundShare;
  }

  // The colour (0xRRGGBB) of one pixel of the window on the screen now; 0xFFFFFFFF when unreadable.
  unsigned pixelAt(int x, int y) {
    std::string shot = files.path() + "/pixel.ppm";
    if (!gui_harness::screenshot(display, shot)) return 0xFFFFFFFFu;
    gui_harness::Geometry where = gui_harness::windowGeometry(display, window);
    std::ifstream in(shot, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, depth = 0;
    in >> magic >> width >> height >> depth;
    in.get();
    int sx = where.x + x, sy = where.y + y;
    if (magic != "P6" || depth != 255 || sx < 0 || sy < 0 || sx >= width || sy >= height) return 0xFFFFFFFFu;
    in.seekg(static_cast<std::streamoff>((static_cast<long long>(sy) * width + sx) * 3), std::ios::cur);
    unsigned char rgb[3] = {};
    if (!in.read(reinterpret_cast<char*>(rgb), 3)) return 0xFFFFFFFFu;
    return static_cast<unsigned>(rgb[0]) << 16 | rgb[1] << 8 | rgb[2];
  }

  // The share of the colour once the region shows at least `least` of it (the trace line comes
  // before the window has drawn), or the last share seen when the safety bound ran out.
  double shareOnceDrawn(unsigned colour, int x, int y, int w, int h, double least) {
    double share = 0;
    gui_harness::waitUntil([&] { return (share = shareOf(colour, x, y, w, h)) >= least; });
    return share;
  }

  gui_harness::XvfbServer xvfb;
  std::string display;
  tests::TempFolder runtime, data, registry, home, files;
  gui_harness::TraceFile trace{files.path() + "/trace.txt"};
  std::string control = files.path() + "/control";
  std::string printFile = files.path() + "/printed.ps";
  std::map<std::string, std::string> extraEnvironment;  // a test's own additions for the program
  bool plainChooser = true;
  std::unique_ptr<testbed::EmulatorProcess> emulator;
  gui_harness::ChildProgram program;
  std::string window;
};

}  // namespace manager_window_tests
