// Files the window writes only with the user's OK: a token pulled while the file chooser of Export or
// of print-to-file is open cancels it, whatever its name field holds (a file name, a folder), and
// nothing is written or said; Export and print to a name that exists ask first, and No (Enter or
// Escape, as the question opens) leaves the file as it was. The real program against the emulator
// program's token; FLTK's own chooser, and the desktop's where GTK is there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/manager/harness/KeyToWindow.h"
#include "tests/manager/harness/XWindows.h"
#include "tests/manager/window/WindowGuiFixture.h"

namespace {

using manager_window_tests::WindowGuiTest;

// Design positions at scale 1.0: the window's own coordinates.
constexpr int kExportX = 586, kFirstCardActionsY = 556;  // the first card's second action
constexpr int kPrintX = 903, kPrintY = 487;              // the first card's print button
constexpr const char* kSerial = "VKFILE";
constexpr const char* kSaveTitle = "Save Certificate";
constexpr const char* kPrintFileTitle = "Select a .ps file";

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class WindowFilesGuiTest : public WindowGuiTest {
 protected:
  void SetUp() override {
    WindowGuiTest::SetUp();
    // The print dialog rather than a file without one, and no printer: "Print To File" comes first.
    extraEnvironment["VELQOR_PRINT_FILE"] = "";
    std::string tools = files.path() + "/tools";
    std::filesystem::create_directory(tools);
    std::ofstream(tools + "/lpstat") << "#!/bin/sh\nexit 0\n";
    ::chmod((tools + "/lpstat").c_str(), 0700);
    const char* path = std::getenv("PATH");
    extraEnvironment["PATH"] = tools + ":" + (path ? path : "/usr/bin:/bin");
    std::filesystem::create_directory(target);
    token = manager_tests::writeTokenFiles(files.path(), "Files Window User");
  }

  void start() {
    startWithTokens({manager_tests::hidTokenOptions(kSerial, "VK-3300", token)}, 1);
    logInAsUser(kSerial);
    ASSERT_TRUE(trace.waitFor("certificates \"user 1 key-only 0\""));
  }

  // Opens the chooser of Export or of print-to-file (OK in the print dialog, on "Print To File").
  void openChooser(bool print) {
    if (!print) {
      clickIn(window, kExportX, kFirstCardActionsY);
      return;
    }
    size_t dialogs = trace.count("window-shown \"Print\" class=\"PrintDialog\"");
    clickIn(window, kPrintX, kPrintY);
    ASSERT_TRUE(trace.waitFor("window-shown \"Print\" class=\"PrintDialog\"", 30000, dialogs + 1));
    std::string dialog = gui_harness::waitForWindowClass(display, "PrintDialog");
    ASSERT_FALSE(dialog.empty());
    ASSERT_TRUE(gui_harness::waitForViewable(display, dialog));
    ASSERT_TRUE(gui_harness::sendKeyToWindow(display, dialog, "Return"));  // OK has the keyboard
  }

  // Every message box the window showed: a success or a failure of a write.
  size_t messages() { return trace.count("message \"Velqor VelqorMessageBox\""); }

  // The token goes: the window shows no device once it has handled that.
  void pullToken() {
    size_t none = trace.count("no-device");
    std::ofstream(control) << "unplug " << kSerial << "\n";
    ASSERT_TRUE(trace.waitFor("no-device", 30000, none + 1));
  }

  // The token comes back and waits for a login: the window's loop has run on since the removal.
  void plugTokenBack() {
    size_t shown = trace.count("token-shown \"" + std::string(kSerial));
    size_t logins = trace.count("login-state \"user\"");
    std::ofstream(control) << "plug " << kSerial << "\n";
    ASSERT_TRUE(trace.waitFor("token-shown \"" + std::string(kSerial), 30000, shown + 1));
    ASSERT_TRUE(trace.waitFor("login-state \"user\"", 30000, logins + 1));
  }

  void logInAgain() {
    size_t cards = trace.count("certificates \"user 1 key-only 0\"");
    loginWith("12345678");
    ASSERT_TRUE(trace.waitFor("certificates \"user 1 key-only 0\"", 30000, cards + 1));
  }

  // Opens the chooser of Export or of print-to-file, has `type` put a name in it and pulls the token:
  // the chooser goes, and once the token is back nothing was written or said. Logs in first when a
  // pull before logged out.
  void pullWhileTheChooserIsOpen(bool print, const std::function<void(const std::string& title)>& type) {
    if (pulled) {
      ASSERT_NO_FATAL_FAILURE(logInAgain());
    }
    size_t said = messages();
    std::string title = print ? kPrintFileTitle : kSaveTitle;
    ASSERT_NO_FATAL_FAILURE(openChooser(print));
    ASSERT_NO_FATAL_FAILURE(type(title));
    ASSERT_NO_FATAL_FAILURE(pullToken());
    pulled = true;
    gui_harness::waitUntil([&] { return windowNamed(title).empty(); });
    EXPECT_TRUE(windowNamed(title).empty()) << "the chooser stayed open";
    ASSERT_NO_FATAL_FAILURE(plugTokenBack());
    EXPECT_EQ(folderEntries(target), std::vector<std::string>{}) << "a file was written";
    EXPECT_FALSE(std::filesystem::exists(target + ".cer"));
    EXPECT_EQ(messages(), said) << "a message said something was done";
  }

  std::string target = files.path() + "/target";  // where the chooser is pointed
  bool pulled = false;
  manager_tests::TokenFiles token;
};

// The token pulled while the chooser is open, a name typed in it but not accepted: the chooser goes
// with the other windows and nothing is written, printed or said (FLTK's chooser, once hidden,
// would hand on the name field's text as if OK had been pressed; a folder was made a file name).
TEST_F(WindowFilesGuiTest, TokenPulledWhileTheChooserIsOpenWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* name;
    bool print;
    std::string typed;
  } cases[] = {
      {"Export, a file name", false, target + "/typed.cer"},
      {"Export, a folder", false, target + "/"},
      {"print to file, a file name", true, target + "/typed.ps"},
      {"print to file, a folder", true, target + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        pullWhileTheChooserIsOpen(c.print, [&](const std::string& title) { typeInPlainChooser(title, c.typed); }));
  }
}

// The desktop's (GTK) chooser, which the program opens where GTK is there, goes the same way: the
// token pulled while it is open closes it, and nothing is written or said.
TEST_F(WindowFilesGuiTest, TokenPulledWhileTheDesktopChooserIsOpenClosesIt) {
  // Looked up in the loader's cache, not loaded: GTK loaded here would leave its allocations behind.
  if (gui_harness::runOn(display, {"/sbin/ldconfig", "-p"}).find("libgtk-x11-2.0.so.0") == std::string::npos)
    GTEST_SKIP() << "no GTK 2 here: the program opens FLTK's own chooser";
  plainChooser = false;
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* name;
    bool print;
  } cases[] = {{"Export", false}, {"print to file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(pullWhileTheChooserIsOpen(c.print, [&](const std::string& title) {
      std::string chooser = waitForWindowNamed(title);
      ASSERT_FALSE(chooser.empty()) << "the desktop's chooser did not open";
      ASSERT_TRUE(gui_harness::waitForViewable(display, chooser));
      // Its name field has the keyboard as it opens: the whole path goes there.
      gui_harness::runOn(display, {"xdotool", "windowfocus", "--sync", chooser});
      gui_harness::runOn(display, {"xdotool", "type", "--delay", "10", target + "/typed"});
    }));
  }
}

// Export and print to a name that exists ask first. The question opens on No: Enter and Escape keep
// the file byte for byte (print then stays in its dialog); Yes, reached with Tab, replaces it.
TEST_F(WindowFilesGuiTest, ExportAndPrintToAnExistingNameAskFirst) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<uint8_t> old = {'o', 'l', 'd', '\r', '\n', 0, 0xFF};
  const struct {
    const char* name;
    bool print;
    std::vector<std::string> keys;  // in the question
    bool replaced;
  } cases[] = {
      {"Export, Enter", false, {"Return"}, false},
      {"Export, Escape", false, {"Escape"}, false},
      {"print to file, Enter", true, {"Return"}, false},
      {"print to file, Escape", true, {"Escape"}, false},
      {"Export, Tab to Yes and Enter", false, {"Tab", "Return"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string existing = target + (c.print ? "/existing.ps" : "/existing.cer");
    std::ofstream(existing, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), old.size());
    size_t said = messages(), asked = trace.count("window-shown \"Confirm Save As\"");
    size_t successes = trace.count(messageLine("Certificate exported successfully"));
    // The question names the file; the line break as the trace writes it.
    std::string questionLine = "message \"Confirm Save As\" \"" + existing.substr(existing.rfind('/') + 1) +
                               " already exists.\\nDo you want to replace it?\"";
    size_t questionLines = trace.count(questionLine);
    size_t answered = trace.count("window-hidden \"Confirm Save As\"");
    std::string title = c.print ? kPrintFileTitle : kSaveTitle;
    ASSERT_NO_FATAL_FAILURE(openChooser(c.print));
    ASSERT_NO_FATAL_FAILURE(chooseInPlainChooser(title, existing));
    ASSERT_TRUE(trace.waitFor("window-shown \"Confirm Save As\"", 30000, asked + 1)) << "nothing asked";
    EXPECT_EQ(trace.count(questionLine), questionLines + 1);
    std::string question = gui_harness::waitForWindowClass(display, "CustomConfirmDialog");
    ASSERT_FALSE(question.empty());
    ASSERT_TRUE(gui_harness::waitForViewable(display, question));
    for (const std::string& key : c.keys) ASSERT_TRUE(gui_harness::sendKeyToWindow(display, question, key));
    ASSERT_TRUE(trace.waitFor("window-hidden \"Confirm Save As\"", 30000, answered + 1));
    if (c.replaced) {
      ASSERT_NO_FATAL_FAILURE(expectMessage("Certificate exported successfully", successes));
      EXPECT_EQ(fileBytes(existing), token.user.der());
      continue;
    }
    if (c.print) {
      // Back in the print dialog, which Escape cancels.
      std::string dialog = gui_harness::waitForWindowClass(display, "PrintDialog");
      ASSERT_FALSE(dialog.empty());
      size_t closed = trace.count("window-hidden \"Print\" class=\"PrintDialog\"");
      ASSERT_TRUE(gui_harness::sendKeyToWindow(display, dialog, "Escape"));
      ASSERT_TRUE(trace.waitFor("window-hidden \"Print\" class=\"PrintDialog\"", 30000, closed + 1));
    }
    EXPECT_EQ(fileBytes(existing), old);
    EXPECT_EQ(messages(), said);
    std::filesystem::remove(existing);
  }
}

}  // namespace
