// The FLTK PIN dialog on a private Xvfb display, driven with xdotool as a user would: Login stays
// off below 4 and above 63 characters, Cancel and Esc cancel, the message box carries the caption.
// Without a display the prompt is a cancel and says why in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "provider/FltkPinPrompt.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/DisplayOwner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/ShellQuote.h"

namespace {

// An xdotool step: bounded, and its output without the closing line break.
std::string run(const std::string& command) {
  std::string output = tests::runShell(command, false, std::chrono::seconds(30)).output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// The mapped (viewable) windows whose title matches, by id.
std::vector<std::string> mappedWindows(const std::string& title) {
  std::istringstream found(run("xdotool search --onlyvisible --name " + tests::shellQuoted(title)));
  std::vector<std::string> windows;
  for (std::string window; std::getline(found, window);)
    if (!window.empty()) windows.push_back(window);
  return windows;
}

// Input goes to a window only once the server has mapped it: events sent earlier reach no window
// (BadWindow) or the one below. `stale`: windows of a dialog shown before, which may still be
// listed until their closing has reached the server.
// Waits for a dialog's thread to end. One that stays open (its window never seen, or deaf to
// Escape) gets Escape sent to any window of its title, mapped or not; one that still stays open
// ends the test program with a message, rather than leaving ctest to wait for its time-out.
template <typename T>
void endDialog(std::future<T>& dialog, const std::string& title) {
  if (dialog.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
  ADD_FAILURE() << "the dialog did not close";
  run("for w in $(xdotool search --name " + tests::shellQuoted(title) + "); do xdotool key --window $w Escape; done");
  if (dialog.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
  std::fprintf(stderr, "the dialog '%s' cannot be closed; ending the test\n", title.c_str());
  std::_Exit(1);
}

std::string waitForMappedWindow(const std::string& title, const std::vector<std::string>& stale = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    for (const std::string& window : mappedWindows(title))
      if (std::find(stale.begin(), stale.end(), window) == stale.end()) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

// A closed dialog's window is unmapped on the server before the next one is looked for.
bool waitUntilUnmapped(const std::string& title, const std::string& window) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    const std::vector<std::string> shown = mappedWindows(title);
    if (std::find(shown.begin(), shown.end(), window) == shown.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A display of our own for the test process: an Xvfb that picks a free display number, checked by
// connecting to it (another server starting at the same moment can take the number), else a new one.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
      if (start() && reachable()) return;
      stop();
      name_.clear();
    }
  }
  ~PrivateDisplay() { stop(); }
  const std::string& name() const { return name_; }

 private:
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = tests::forkDyingWithParent();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "800x600x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char number[16] = {};
    ssize_t n = ::read(fds[0], number, sizeof number - 1);
    ::close(fds[0]);
    if (n <= 0) return false;
    name_ = ":" + std::string(number, static_cast<size_t>(n - (number[n - 1] == '\n' ? 1 : 0)));
    return true;
  }
  // Our own server answers on the number it reported (under load another Xvfb can take a number
  // over while the one that reported it dies; its windows are then another test's).
  bool reachable() const {
    for (int i = 0; i < 50; ++i) {
      if (!tests::displayServedBy(name_, pid_)) return false;
      if (Display* display = XOpenDisplay(name_.c_str())) {
        XCloseDisplay(display);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

class PinDialogGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A server that dies while we talk to it (one that took over our display number under load)
    // must fail that attempt, not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    display_ = new PrivateDisplay();
    if (!display_->name().empty()) ::setenv("DISPLAY", display_->name().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override { ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start"; }

  // Shows the dialog on its own thread and hands its mapped window to `user`; returns once the
  // dialog has closed and its window is unmapped.
  std::string ask(const std::function<void(const std::string& window)>& user) {
    const char* const title = "^Verify User Pin$";
    provider::FltkPinPrompt prompt;
    auto answer = std::async(std::launch::async, [&] { return prompt.askPin().text(); });
    std::string window = waitForMappedWindow(title);
    EXPECT_FALSE(window.empty()) << "the dialog's window was never mapped";
    if (!window.empty()) {
      run("xdotool windowfocus --sync " + window);
      user(window);
    }
    endDialog(answer, title);
    std::string pin = answer.get();
    if (!window.empty()) {
      EXPECT_TRUE(waitUntilUnmapped(title, window)) << "the dialog's window stayed mapped";
    }
    return pin;
  }
  static void type(const std::string& window, const std::string& text) {
    run("xdotool type --window " + window + " --delay 1 " + tests::shellQuoted(text));
  }
  // Dialog-unit positions of the two buttons, at 1.5 x 1.625 pixels per unit.
  // The server queues these events in order behind the typed keys: no wait is needed between them.
  static void clickLogin(const std::string& window) { run("xdotool mousemove --window " + window + " 133 92 click 1"); }
  static void clickCancel(const std::string& window) { run("xdotool mousemove --window " + window + " 227 92 click 1"); }

  static PrivateDisplay* display_;
};
PrivateDisplay* PinDialogGui::display_ = nullptr;

TEST(PinDialogWithoutDisplay, CountsAsCancelAndLogsWhy) {
  tests::LogCapture log;
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  provider::FltkPinPrompt prompt;
  EXPECT_TRUE(prompt.askPin().empty());
  EXPECT_TRUE(log.contains("Password dialog creation failed"));
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(PinDialogGui, LoginNeedsFourCharacters) {
  std::string pin = ask([](const std::string& window) {
    type(window, "abc");
    clickLogin(window);  // off at 3: nothing happens
    type(window, "d");
    clickLogin(window);
  });
  EXPECT_EQ(pin, "abcd");
}

TEST_F(PinDialogGui, LoginAllowsAtMostSixtyThreeCharacters) {
  const std::string sixtyFour(64, 'k');
  std::string pin = ask([&](const std::string& window) {
    type(window, sixtyFour);
    clickLogin(window);  // off at 64
    run("xdotool key --window " + window + " BackSpace");
    clickLogin(window);
  });
  EXPECT_EQ(pin, std::string(63, 'k'));
}

TEST_F(PinDialogGui, CancelAndEscapeCancel) {
  EXPECT_EQ(ask([](const std::string& window) {
              type(window, "12345678");
              clickCancel(window);
            }),
            "");
  EXPECT_EQ(ask([](const std::string& window) {
              type(window, "12345678");
              run("xdotool key --window " + window + " Escape");
            }),
            "");
}

TEST_F(PinDialogGui, MessageBoxCarriesTheCaption) {
  provider::FltkPinPrompt prompt;
  auto shown = std::async(std::launch::async, [&] { prompt.showMessage("User pin locked, re-initialise device", "Velqor"); });
  std::string window = waitForMappedWindow("^Velqor$");
  EXPECT_FALSE(window.empty()) << "the message box was never mapped";
  run("xdotool windowfocus --sync " + window + "; xdotool key --window " + window + " Return");
  endDialog(shown, "^Velqor$");
}

}  // namespace
