// The application object between the watcher thread and the window, with recording stand-ins for
// the token-manager window and the confirmation question. The test thread plays the FLTK thread.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manager/VelqorSystemTray.h"

namespace {

struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

class RecordingWindow : public TokenManagerWindow {
 public:
  // The number comes from the factory's running count, so after a rebuild "window2" lines can be
  // told apart from the disposed "window1".
  RecordingWindow(Journal& journal, int number) : journal_(journal), name_("window" + std::to_string(number)) {}
  void deviceConnected(const std::string& serial) override { journal_.add(name_ + " connected " + serial); }
  void deviceRemoved(const std::string& serial) override { journal_.add(name_ + " removed " + serial); }
  void show() override {
    shown_ = true;
    journal_.add(name_ + " show");
  }
  bool shown() const override { return shown_; }
  void setCloseCallback(std::function<void()> callback) override { close = std::move(callback); }
  // The object deletes itself, so neither the tray nor the fixture's lastWindow may touch it after
  // this call returns.
  void dispose() override {
    journal_.add(name_ + " disposed");
    delete this;
  }
  // Holds whatever the tray registered; a test calls it directly to act as the user closing the
  // window.
  std::function<void()> close;

 private:
  Journal& journal_;
  std::string name_;
  bool shown_ = false;
};

class RecordingPrompt : public ConfirmPrompt {
 public:
  // modal_ stands in for the modal loop, so a test can call back into the tray and drain the queue
  // while the question is up.
  RecordingPrompt(Journal& journal, std::function<int(RecordingPrompt&)> modal) : journal_(journal), modal_(modal) {}
  int showModal() override {
    journal_.add("prompt shown");
    int answer = modal_(*this);
    // A result set through setResult during the modal call overrides modal_'s own answer, and
    // result_ -1 means none was set; in the removal test modal_ returns 1 yet the removal's result
    // is what comes back.
    return result_ >= 0 ? result_ : answer;
  }
  void setResult(int result) override { result_ = result; }
  void hide() override { journal_.add("prompt hidden"); }
  void raise() override { journal_.add("prompt raised"); }

 private:
  Journal& journal_;
  std::function<int(RecordingPrompt&)> modal_;
  int result_ = -1;
};

class SystemTrayTest : public ::testing::Test {
 protected:
  SystemTrayTest() {
    WindowFactories factories;
    // Counts every window made and keeps the newest, so tests can check for rebuilds and fire the
    // close callback of the current one.
    factories.tokenManager = [this] {
      lastWindow = new RecordingWindow(journal, ++windowsMade);
      return lastWindow;
    };
    factories.confirm = [this](double sx, double sy, const std::string& title, const std::string& message) {
      // The scales are logged cut to three characters: std::to_string(1.5) gives "1.500000", which
      // becomes "1.5".
      journal.add("prompt '" + title + "' scale " + std::to_string(sx).substr(0, 3) + "x" + std::to_string(sy).substr(0, 3));
      promptMessage = message;
      // promptAnswer is copied into the prompt when it is made, so a test must set its answer
      // before the arrival that asks.
      return std::make_unique<RecordingPrompt>(journal, promptAnswer);
    };
    VelqorSystemTray::Shell shell;
    shell.showBalloon = [this](const std::string& title, const std::string& message) {
      journal.add("balloon " + title + ": " + message);
    };
    // Changing workWidth or workHeight between opens is how a test makes the tray see a new work
    // area.
    shell.workArea = [this](int& w, int& h) {
      w = workWidth;
      h = workHeight;
    };
    tray = std::make_unique<VelqorSystemTray>(queue, factories, shell);
  }

  // Runs what the watcher thread would, on a thread of its own, then drains as the FLTK thread.
  void fromWatcher(std::function<void()> work) {
    std::thread watcher(std::move(work));
    // Joining before draining puts every task the watcher posted in the queue before the test
    // thread runs them, as the FLTK thread would.
    watcher.join();
    queue.drain();
  }

  UiTaskQueue queue{[](UiTaskQueue&) { return true; }};
  Journal journal;
  int windowsMade = 0;
  RecordingWindow* lastWindow = nullptr;
  int workWidth = 1920, workHeight = 1040;
  std::string promptMessage;
  // Tests that need the Yes answer replace this with one returning 1 before the arrival.
  std::function<int(RecordingPrompt&)> promptAnswer = [](RecordingPrompt&) { return 0; };
  std::unique_ptr<VelqorSystemTray> tray;
};

// An arrival with the flag false and no window produces no journal line, and the serial is only
// kept for a later open.
TEST_F(SystemTrayTest, ArrivalWithoutAWindowOnlyRecordsTheSerial) {
  fromWatcher([&] { tray->deviceConnected("VK1", false); });
  EXPECT_TRUE(journal.lines.empty());
  EXPECT_EQ(tray->connectedSerials(), std::vector<std::string>{"VK1"});
}

// A window made on open is told of every serial already connected, in arrival order, before it is
// shown.
TEST_F(SystemTrayTest, OpeningHandsTheWindowEveryConnectedSerialThenShowsIt) {
  fromWatcher([&] {
    tray->deviceConnected("VK1", false);
    tray->deviceConnected("VK2", false);
  });
  tray->openTokenManagement();
  EXPECT_EQ(journal.lines,
            (std::vector<std::string>{"window1 connected VK1", "window1 connected VK2", "window1 show"}));
}

TEST_F(SystemTrayTest, ArrivalsAndRemovalsReachAnOpenWindowOnlyThroughTheQueue) {
  tray->openTokenManagement();
  journal.lines.clear();
  std::thread watcher([&] {
    tray->deviceConnected("VK1", false);
    tray->deviceRemoved("VK1");
  });
  watcher.join();
  // Both calls ran on the watcher thread, yet nothing reaches the window or the shell until the
  // test thread drains.
  EXPECT_TRUE(journal.lines.empty());  // nothing touched the window from the watcher thread
  queue.drain();
  // The removal shows its balloon before the window hears of it.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"window1 connected VK1", "balloon Velqor DSC: Token removed",
                                                     "window1 removed VK1"}));
}

TEST_F(SystemTrayTest, OpenRaisesAShownWindowAndRebuildsItWhenTheWorkAreaChanged) {
  fromWatcher([&] { tray->deviceConnected("VK1", false); });
  tray->openTokenManagement();
  // A second open with the same work area builds nothing new and calls show again.
  tray->openTokenManagement();
  EXPECT_EQ(windowsMade, 1);
  workWidth = 1280;
  // A new work area disposes window1 and builds window2, which is told the connected serials again
  // before showing.
  tray->openTokenManagement();
  EXPECT_EQ(windowsMade, 2);
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"window1 connected VK1", "window1 show", "window1 show",
                                                     "window1 disposed", "window2 connected VK1", "window2 show"}));
}

TEST_F(SystemTrayTest, ClosingTheWindowDisposesItAndClearsThePointer) {
  tray->openTokenManagement();
  lastWindow->close();
  EXPECT_FALSE(tray->windowOpen());
  fromWatcher([&] { tray->deviceConnected("VK1", false); });
  // The later arrival adds no line, because no window is left to hear it.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"window1 show", "window1 disposed"}));
}

TEST_F(SystemTrayTest, UnchangedPasswordAsksAndYesOpensTheWindow) {
  promptAnswer = [](RecordingPrompt&) { return 1; };
  // The flag true means the user password is unchanged: the tray asks at scale 1.5, and the answer
  // 1 opens a window with the serial.
  fromWatcher([&] { tray->deviceConnected("VK1", true); });
  EXPECT_EQ(promptMessage, "\nUser password not yet changed.\n\nKindly change the password by Clicking the Yes Button.");
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"prompt 'Password Change Required' scale 1.5x1.5",
                                                     "prompt shown", "window1 connected VK1", "window1 show"}));
}

TEST_F(SystemTrayTest, PullingTheTokenClosesItsQuestionAndOpenOnlyRaisesIt) {
  promptAnswer = [this](RecordingPrompt&) {
    // This runs inside showModal, so this open finds the question pending and only raises it.
    tray->openTokenManagement();  // "Open" while the question is up
    std::thread watcher([&] { tray->deviceRemoved("VK1"); });
    watcher.join();
    queue.drain();  // the modal loop drains the queue
    return 1;       // the removal's result wins
  };
  fromWatcher([&] { tray->deviceConnected("VK1", true); });
  // The question ended without a window ever being made, and the tray no longer reports a pending
  // prompt.
  EXPECT_EQ(windowsMade, 0);
  EXPECT_FALSE(tray->promptPending());
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"prompt 'Password Change Required' scale 1.5x1.5",
                                                     "prompt shown", "prompt raised",
                                                     "balloon Velqor DSC: Token removed", "prompt hidden"}));
}

TEST_F(SystemTrayTest, ABlankChipAlwaysOpensTheWindow) {
  // An unserialized serial opens the window without a question; the window hears it once before
  // show and once more after.
  fromWatcher([&] { tray->deviceConnected("__UNSERIALIZED__", false); });
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"window1 connected __UNSERIALIZED__", "window1 show",
                                                     "window1 connected __UNSERIALIZED__"}));
}

TEST_F(SystemTrayTest, NotifyShowsABalloonOnTheUiThread) {
  // notify from the watcher shows nothing until the drain, and the balloon carries the "Velqor
  // DSC" title.
  std::thread watcher([&] { tray->notify("VelqorKey ready for dsc operation"); });
  watcher.join();
  EXPECT_TRUE(journal.lines.empty());
  queue.drain();
  EXPECT_EQ(journal.lines, std::vector<std::string>{"balloon Velqor DSC: VelqorKey ready for dsc operation"});
}

}  // namespace
