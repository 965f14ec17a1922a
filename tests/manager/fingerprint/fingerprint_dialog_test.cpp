// The fingerprint dialog against emulated tokens: the count and the two panels, the enrol
// button's pictures, enrolment step by step on its own thread, deleting one finger and all of
// them, the error texts with the attempts left, and a token pulled in the middle of an enrolment.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/FingerprintCore.h"
#include "manager/UiTaskQueue.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/PlaceholderInputs.h"
#include "tests/handler/EmulatedHandler.h"
#include "tests/manager/fingerprint/ModalAnswers.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/FltkPump.h"
#include "tests/manager/harness/InProcessDisplay.h"
#include "tests/manager/harness/KeyTyping.h"
#include "tests/support/TempFolder.h"

using namespace manager::ui;
using fingerprint_tests::ModalAnswers;

namespace {

namespace emu = velqor::emulator;
const std::string kPassword = "12345678";  // the emulator's fresh-token user password
const std::string kWrongPassword = "87650000";

// Runs FLTK until the predicate holds or 60 s pass: only a hang should reach the bound, also on a
// loaded machine where each enrolment step waits its turn with the emulated token.
bool pumpUntil(const std::function<bool()>& done, double seconds = 60) {
  return gui_harness::pumpUntil(done, seconds);
}

// Holds the enrolment thread before its n-th further sample until the test lets it go.
class GatedFingerprints : public FingerprintCore {
 public:
  GatedFingerprints(std::shared_ptr<FingerprintCore> inner, int holdBefore) : inner_(std::move(inner)), holdBefore_(holdBefore) {}
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  TokenInfo tokenInfo(const std::string& serial) override { return inner_->tokenInfo(serial); }
  std::vector<VelqorFingerPrint> fingerList(const std::string& serial) override { return inner_->fingerList(serial); }
  int deleteFinger(const std::string& serial, const std::string& password,
                   const std::vector<unsigned char>& id) override {
    return inner_->deleteFinger(serial, password, id);
  }
  int deleteAllFingers(const std::string& serial, const std::string& password) override {
    return inner_->deleteAllFingers(serial, password);
  }
  int beginEnroll(const std::string& serial, const std::string& password, const std::string& name,
                  std::vector<unsigned char>& id, int& remaining) override {
    return inner_->beginEnroll(serial, password, name, id, remaining);
  }
  int continueEnroll(const std::string& serial, int& remaining, const std::string& name,
                     const std::vector<unsigned char>& id) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (++calls_ == holdBefore_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return inner_->continueEnroll(serial, remaining, name, id);
  }

 private:
  std::shared_ptr<FingerprintCore> inner_;
  int holdBefore_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool held_ = false, released_ = false;
};

// An emulated token behind the core library's exports, its finger list loaded.
struct Token {
  explicit Token(int capacity = 10, int samples = 4) : emulated({handler_e2e::newerToken()}) {
    emu::EmulatorOptions options = emulated.token().options();
    options.fingerprintCapacity = capacity;
    options.enrollSamples = samples;
    emulated.token().setOptions(options);
    EXPECT_EQ(emulated.handler().init(0, nullptr, 2), 0);
    core = makeCoreLibraryFingerprints(&emulated.handler());
    EXPECT_EQ(velqor_initFingerList(serial().c_str(), &emulated.handler()), 0);
  }
  std::string serial() { return emulated.serial(); }
  // Enrols straight through the core, as another program would have.
  void enrol(const std::string& name) {
    std::vector<unsigned char> id;
    int remaining = 0;
    ASSERT_EQ(core->beginEnroll(serial(), kPassword, name, id, remaining), 0);
    while (remaining > 0) ASSERT_EQ(core->continueEnroll(serial(), remaining, name, id), 0);
  }
  size_t fingersOnToken() { return emulated.token().fingerIds().size(); }
  void pull() { emulated.transport().detach(serial()); }

  handler_e2e::EmulatedHandler emulated;
  std::shared_ptr<FingerprintCore> core;
};

std::vector<std::string> rowNames(const FingerPrintManagementDialog& dialog) {
  std::vector<std::string> names;
  for (const VelqorFingerPrint& finger : dialog.fingers()) names.push_back(finger.friendlyName);
  return names;
}

void chooseFinger(FingerPrintManagementDialog& dialog, int index, const char* nickname) {
  dialog.fingerChoice->value(index);
  dialog.fingerChoice->do_callback();
  dialog.nicknameField->value(nickname);
  dialog.nicknameField->do_callback();
}

class FingerprintDialogTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gui_harness::InProcessDisplay::start("1280x800x24")) return;
    const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
    setImagesFolder(std::string(dir ? dir : "manager/images") + "/");
    UiTaskQueue::instance().attachToFltk();
  }
  static void TearDownTestSuite() { gui_harness::InProcessDisplay::stop(); }
  void SetUp() override {
    if (!gui_harness::InProcessDisplay::available()) GTEST_SKIP() << "Xvfb not available";
    setenv("VELQOR_UI_TRACE", trace.path().c_str(), 1);
  }
  void TearDown() override {
    // No enrolment thread may outlive the token it talks to.
    EXPECT_TRUE(pumpUntil([] { return FingerPrintManagementDialog::enrolmentsRunning() == 0; }));
    pumpUntil([] { return !UiTaskQueue::instance().hasPending(); });
    unsetenv("VELQOR_UI_TRACE");
  }

  // Runs one enrolment to its end: the dialog's step window has come and gone.
  bool enrolThroughDialog(FingerPrintManagementDialog& dialog) {
    dialog.startEnrolment();
    return pumpUntil([&] {
      return FingerPrintManagementDialog::enrolmentsRunning() == 0 && !UiTaskQueue::instance().hasPending() &&
             !dialog.stepWindow->shown();
    });
  }

  std::vector<std::string> stepsTraced() {
    std::vector<std::string> steps;
    for (const std::string& line : trace.lines())
      if (line.rfind("fingerprint-step ", 0) == 0) steps.push_back(line.substr(17));
    return steps;
  }

  tests::TempFolder folder;
  gui_harness::TraceFile trace{folder.path() + "/trace"};
};

struct PanelCase {
  int capacity, enrolled;
  const char* count;
  const char* free;  // null: the storage-full picture instead of the enrol panel
};

TEST_F(FingerprintDialogTest, CountAndPanelsFollowTheToken) {
  const PanelCase cases[] = {
      {10, 3, "3 of 10 enrolled", "You can enroll 7 more"},
      {10, 0, "0 of 10 enrolled", "You can enroll 10 more"},
      {4, 4, "4 of 4 enrolled", nullptr},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.count);
    Token token(c.capacity);
    std::vector<std::string> names;
    for (int i = 0; i < c.enrolled; ++i) {
      names.push_back("finger " + std::to_string(i));
      token.enrol(names.back());
    }
    FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
    EXPECT_EQ(dialog.w(), 838);
    EXPECT_EQ(dialog.h(), 525);
    EXPECT_STREQ(dialog.countLabel->label(), c.count);
    EXPECT_EQ(rowNames(dialog), names);
    EXPECT_EQ(dialog.deleteButtons.size(), names.size());
    if (c.free) {
      ASSERT_NE(dialog.freeLabel, nullptr);
      EXPECT_STREQ(dialog.freeLabel->label(), c.free);
      EXPECT_EQ(dialog.storageFullBox, nullptr);
      ASSERT_NE(dialog.fingerChoice, nullptr);
      EXPECT_EQ(dialog.fingerChoice->size() - 1, 11);  // the prompt and ten fingers (and the menu's end)
      EXPECT_STREQ(dialog.fingerChoice->text(0), "Select a Finger");
      EXPECT_STREQ(dialog.fingerChoice->text(10), "Left Little Finger");
    } else {
      EXPECT_EQ(dialog.freeLabel, nullptr);
      EXPECT_EQ(dialog.nicknameField, nullptr);
      ASSERT_NE(dialog.storageFullBox, nullptr);
      EXPECT_NE(dialog.storageFullBox->image(), nullptr);
    }
    dialog.show();
    pumpUntil([&] { return dialog.visible(); });
    Fl::flush();
    EXPECT_EQ(trace.count(std::string("fingerprints \"") + c.count + "\""), 1u);
    dialog.hide();
  }
}

TEST_F(FingerprintDialogTest, EnrolButtonWaitsForAFingerAndANickname) {
  Token token;
  FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
  ModalAnswers answers;
  struct Step {
    int finger;
    const char* nickname;
    const char* picture;
    const char* hover;
  };
  const Step steps[] = {
      {0, "", "disabled_enroll_fp.png", "gray_enroll_fp.png"},
      {3, "", "disabled_enroll_fp.png", "gray_enroll_fp.png"},
      {0, "work", "disabled_enroll_fp.png", "gray_enroll_fp.png"},
      {3, "work", "enroll_fp.png", "hover_enroll_fp.png"},
  };
  for (const Step& step : steps) {
    chooseFinger(dialog, step.finger, step.nickname);
    EXPECT_EQ(dialog.enrolButton->imageName(), step.picture);
    EXPECT_EQ(dialog.enrolButton->hoverName(), step.hover);
    bool complete = std::string(step.picture) == "enroll_fp.png";
    EXPECT_EQ(dialog.enrolButton->active() != 0, complete);  // inactive: it takes no focus then
    EXPECT_TRUE(dialog.enrolButton->hasHoverImage());
    if (!complete) {
      dialog.enrolButton->do_callback();  // does nothing
      Fl::wait(0.1);
      EXPECT_EQ(answers.questionsAsked(), 0u);
      EXPECT_EQ(FingerPrintManagementDialog::enrolmentsRunning(), 0);
    }
  }
}

TEST_F(FingerprintDialogTest, EnrolmentShowsEachStepAndListsTheNewFinger) {
  Token token(10, 9);
  token.enrol("older");
  FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
  dialog.show();
  ModalAnswers answers;
  answers.password(kPassword);
  chooseFinger(dialog, 2, "right index");
  ASSERT_TRUE(enrolThroughDialog(dialog));
  // The first picture before the token is asked, then one per count the token reports.
  EXPECT_EQ(stepsTraced(), (std::vector<std::string>{"\"9\"", "\"8\"", "\"7\"", "\"6\"", "\"5\"", "\"4\"", "\"3\"",
                                                     "\"2\"", "\"1\""}));
  EXPECT_EQ(dialog.stepPictureName(), "1_fp.png");
  EXPECT_NE(dialog.stepPicture->image(), nullptr);
  EXPECT_EQ(trace.count("window-shown \"Velqor FingerprintStepWindow\""), 1u);
  EXPECT_EQ(trace.count("window-hidden \"Velqor FingerprintStepWindow\""), 1u);
  EXPECT_EQ(token.fingersOnToken(), 2u);
  EXPECT_STREQ(dialog.countLabel->label(), "2 of 10 enrolled");
  EXPECT_STREQ(dialog.freeLabel->label(), "You can enroll 8 more");
  EXPECT_EQ(rowNames(dialog), (std::vector<std::string>{"older", "right index"}));  // the nickname, not the finger
  EXPECT_TRUE(answers.messages().empty());
  EXPECT_TRUE(answers.allUsed());
  EXPECT_TRUE(answers.unexpected().empty());
  dialog.hide();
}

TEST_F(FingerprintDialogTest, DeletesOneFingerThenAll) {
  Token token;
  for (const char* name : {"first", "second", "third"}) token.enrol(name);
  FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
  dialog.show();
  ModalAnswers answers;
  answers.yes();
  answers.password(kPassword);
  dialog.deleteButtons.at(1)->do_callback();
  EXPECT_EQ(rowNames(dialog), (std::vector<std::string>{"first", "third"}));
  EXPECT_STREQ(dialog.countLabel->label(), "2 of 10 enrolled");
  EXPECT_EQ(token.fingersOnToken(), 2u);

  answers.no();  // cancelled: nothing goes
  dialog.deleteAllButton->do_callback();
  EXPECT_EQ(token.fingersOnToken(), 2u);

  answers.yes();
  answers.password(kPassword);
  dialog.deleteAllButton->do_callback();
  EXPECT_EQ(token.fingersOnToken(), 0u);
  EXPECT_TRUE(rowNames(dialog).empty());
  EXPECT_STREQ(dialog.countLabel->label(), "0 of 10 enrolled");
  EXPECT_TRUE(answers.messages().empty());
  EXPECT_TRUE(answers.allUsed());
  EXPECT_TRUE(answers.unexpected().empty());
  dialog.hide();
}

struct ErrorCase {
  const char* name;
  std::function<void(Token&, FingerPrintManagementDialog&, ModalAnswers&)> act;
  const char* message;
  size_t fingersAfter;
};

TEST_F(FingerprintDialogTest, FailuresTellTheAttemptsLeft) {
  const ErrorCase cases[] = {
      {"delete with a wrong password",
       [](Token&, FingerPrintManagementDialog& d, ModalAnswers& a) {
         a.yes();
         a.password(kWrongPassword);
         d.deleteButtons.at(0)->do_callback();
       },
       "Incorrect user password - Remaining password retry count(9)", 2},
      {"delete all with a wrong password",
       [](Token&, FingerPrintManagementDialog& d, ModalAnswers& a) {
         a.yes();
         a.password(kWrongPassword);
         d.deleteAllButton->do_callback();
       },
       "Delete all finger failed - Remaining password retry count(9)", 2},
      {"delete a row whose finger went meanwhile",
       [](Token& t, FingerPrintManagementDialog& d, ModalAnswers& a) {
         // Another program deleted one behind the dialog's back: the last row points past the list.
         ASSERT_EQ(t.core->deleteFinger(t.serial(), kPassword, d.fingers().at(0).fingerId), 0);
         a.yes();
         a.password(kPassword);
         d.deleteButtons.at(1)->do_callback();
       },
       "Delete fingerprint failed", 1},
      {"enrol with a wrong password",
       [](Token&, FingerPrintManagementDialog& d, ModalAnswers& a) {
         a.password(kWrongPassword);
         chooseFinger(d, 1, "thumb");
         d.startEnrolment();
       },
       "Finger enrollment failed - Remaining password retry count(9)", 2},
      {"a sample rejected in the middle",
       [](Token& t, FingerPrintManagementDialog& d, ModalAnswers& a) {
         t.emulated.token().scriptFingerSamples({0, 0, 17});
         a.password(kPassword);
         chooseFinger(d, 1, "thumb");
         d.startEnrolment();
       },
       "Finger enrollment failed - Remaining password retry count(10)", 2},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Token token;
    token.enrol("first");
    token.enrol("second");
    FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
    dialog.show();
    ModalAnswers answers;
    c.act(token, dialog, answers);
    ASSERT_TRUE(pumpUntil([&] { return !answers.messages().empty(); }));
    ASSERT_TRUE(pumpUntil([] { return FingerPrintManagementDialog::enrolmentsRunning() == 0; }));
    EXPECT_EQ(answers.messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(token.fingersOnToken(), c.fingersAfter);  // no half-enrolled finger stays
    EXPECT_FALSE(dialog.stepWindow->shown());
    EXPECT_TRUE(dialog.shown());
    EXPECT_TRUE(answers.allUsed());
    dialog.hide();
  }
}

TEST_F(FingerprintDialogTest, TokenPulledDuringEnrolmentClosesTheDialog) {
  Token token(10, 5);
  auto gated = std::make_shared<GatedFingerprints>(token.core, 2);
  FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, gated);
  ModalAnswers answers;
  answers.password(kPassword);
  Fl::add_timeout(0.05, [](void* d) {
    auto* dialog = static_cast<FingerPrintManagementDialog*>(d);
    chooseFinger(*dialog, 6, "left thumb");
    dialog->startEnrolment();
  }, &dialog);
  // The test thread pulls the token once the thread waits before its second further sample.
  std::thread puller([&] {
    if (gated->waitUntilHeld()) token.pull();
    gated->release();
  });
  int result = dialog.showModal();
  puller.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(dialog.shown());
  EXPECT_FALSE(dialog.stepWindow->shown());
  EXPECT_TRUE(answers.messages().empty());  // no attempts to tell without the token
  EXPECT_EQ(trace.count("fingerprints \"token gone\""), 1u);
  EXPECT_GE(stepsTraced().size(), 2u);
}

TEST_F(FingerprintDialogTest, ReportsAfterTheDialogIsGoneFallAway) {
  Token token(10, 5);
  auto gated = std::make_shared<GatedFingerprints>(token.core, 1);
  auto dialog = std::make_unique<FingerPrintManagementDialog>(token.serial(), 1.0f, 1.0f, gated);
  dialog->show();
  ModalAnswers answers;
  answers.password(kPassword);
  chooseFinger(*dialog, 1, "thumb");
  dialog->startEnrolment();
  ASSERT_TRUE(gated->waitUntilHeld());
  ASSERT_TRUE(pumpUntil([&] { return dialog->stepWindow->shown() && !dialog->stepPictureName().empty(); }));
  dialog->stepWindow->do_callback();  // Escape or a close request: the steps stay
  EXPECT_TRUE(dialog->stepWindow->shown());
  dialog.reset();
  gated->release();
  ASSERT_TRUE(pumpUntil([] { return FingerPrintManagementDialog::enrolmentsRunning() == 0; }));
  ASSERT_TRUE(pumpUntil([] { return !UiTaskQueue::instance().hasPending(); }));
  // The thread finished its work; what it reported found no dialog and changed nothing.
  EXPECT_EQ(token.fingersOnToken(), 1u);
  EXPECT_TRUE(answers.messages().empty());
  EXPECT_EQ(trace.count("window-hidden \"Velqor FingerprintStepWindow\""), 1u);
}

TEST_F(FingerprintDialogTest, RefreshWithoutTheTokenClosesTheDialog) {
  Token token;
  FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
  Fl::add_timeout(0.05, [](void* t) { static_cast<Token*>(t)->pull(); }, &token);
  Fl::add_timeout(0.2, [](void* d) { static_cast<FingerPrintManagementDialog*>(d)->refresh(); }, &dialog);
  EXPECT_EQ(dialog.showModal(), 0);
  EXPECT_FALSE(dialog.shown());
  // Built for a token already gone: it never shows.
  FingerPrintManagementDialog late(token.serial(), 1.0f, 1.0f, token.core);
  EXPECT_EQ(late.showModal(), 0);
  EXPECT_FALSE(late.shown());
  EXPECT_EQ(trace.count("window-shown \"Velqor FingerPrintManagementDialog\""), 1u);
}

// Once a fact holds (polled from the innermost modal loop), closes every modal window still open,
// a dialog the keys left open inside the watched one included.
struct CloseWhen {
  std::function<bool()> done;
  static void poll(void* self) {
    auto* closer = static_cast<CloseWhen*>(self);
    if (!closer->done()) {
      Fl::repeat_timeout(0.02, poll, self);
      return;
    }
    std::vector<Fl_Window*> open;
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
      if (window->modal() && window->shown()) open.push_back(window);
    for (Fl_Window* window : open) window->hide();
  }
  int runModal(FLDialog& dialog) {
    Fl::add_timeout(0.0, poll, this);
    int result = dialog.showModal();
    Fl::remove_timeout(poll, this);
    return result;
  }
};

// Enter in the nickname field enrols the finger chosen from the keyboard (reached with Tab, changed
// with the arrow keys); the dialog stays open and lists it, the keyboard on the finger choice for
// the next one, not on Delete All.
TEST_F(FingerprintDialogTest, EnterInTheNicknameEnrolsTheFingerChosenWithTheKeyboard) {
  Token token(10, 2);
  FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
  Fl_Widget* keyboardAtEnd = nullptr;
  CloseWhen closer{[&] {
    bool enrolled = token.fingersOnToken() == 1 && FingerPrintManagementDialog::enrolmentsRunning() == 0 &&
                    !UiTaskQueue::instance().hasPending() && !dialog.stepWindow->shown();
    if (enrolled) keyboardAtEnd = Fl::focus();
    return enrolled;
  }};
  // From Close: back past the inactive Enroll to the nickname, back to the finger choice, three
  // fingers down, on to the nickname; then the password the enrolment asks for.
  std::vector<std::string> keys = {"shift+Tab", "shift+Tab", "Down", "Down", "Down", "Tab", "=thumb at work",
                                   "Return",    "=" + kPassword, "Return"};
  gui_harness::runWithKeys(dialog, [&] { return closer.runModal(dialog); }, keys);
  EXPECT_EQ(token.fingersOnToken(), 1u);
  EXPECT_EQ(rowNames(dialog), std::vector<std::string>{"thumb at work"});
  EXPECT_EQ(trace.count("window-shown \"Velqor VerificationDialog\""), 1u);
  EXPECT_EQ(keyboardAtEnd, dialog.fingerChoice) << "after the enrolment the keyboard is elsewhere";
}

// Without a finger chosen, Enter in the nickname field does nothing: no enrolment, no closing.
TEST_F(FingerprintDialogTest, EnterInTheNicknameWithoutAFingerDoesNothing) {
  Token token;
  FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
  EXPECT_EQ(gui_harness::runWithKeys(dialog, [&] { return dialog.showModal(); },
                                     {"shift+Tab", "=thumb", "Return", "Escape"}),
            0);
  EXPECT_EQ(token.fingersOnToken(), 0u);
  EXPECT_EQ(trace.count("window-shown \"Velqor VerificationDialog\""), 0u);
}

// Enter on the question a delete button asks answers No: the token keeps its fingers and no
// password is asked for. The dialog is closed once the question has gone.
TEST_F(FingerprintDialogTest, EnterOnADeleteQuestionKeepsTheFingers) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // from Close: Tab to the delete button, Enter on it, Enter on the question
  } cases[] = {
      {"delete all", {"Tab", "Return", "Return"}},
      {"delete the first finger", {"Tab", "Tab", "Return", "Return"}},
  };
  Token token;
  for (const char* name : {"first", "second"}) token.enrol(name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string asked = "window-hidden \"Velqor ConfirmationDialog\"";
    size_t answered = trace.count(asked);
    FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
    CloseWhen closer{[&] { return trace.count(asked) > answered; }};
    gui_harness::runWithKeys(dialog, [&] { return closer.runModal(dialog); }, c.keys);
    EXPECT_EQ(trace.count(asked), answered + 1) << "no question was asked";
    EXPECT_EQ(trace.count("window-shown \"Velqor VerificationDialog\""), 0u) << "Enter answered Yes";
    EXPECT_EQ(token.fingersOnToken(), 2u);
  }
}

// After each window the dialog opens has closed (a question answered No, the password prompt
// cancelled, the enrolment's steps), the keyboard is back in the dialog: Tab (shift+Tab from the
// finger choice an enrolment leaves it on), then Enter on the control it reaches, asks the next
// question. No window manager; the pointer stays in the corner.
TEST_F(FingerprintDialogTest, KeysActInTheDialogAfterEachWindowItOpensCloses) {
  using gui_harness::KeyStage;
  const std::string questionShown = "window-shown \"Velqor ConfirmationDialog\"";
  const std::string questionGone = "window-hidden \"Velqor ConfirmationDialog\"";
  const std::string promptShown = "window-shown \"Velqor VerificationDialog\"";
  const std::string promptGone = "window-hidden \"Velqor VerificationDialog\"";
  const std::string overlayGone = "window-hidden \"Velqor ProcessingDialog\"";
  struct Case {
    const char* name;
    int enrolled;
    // From Close, up to the window that closes; then, once it has, Tab and Enter ask a question.
    std::function<std::vector<KeyStage>(gui_harness::TraceFile&, Token&, FingerPrintManagementDialog&)> before;
    size_t questionsBefore;
    size_t fingersAfter;
    std::vector<std::string> toQuestion;  // once the window has closed
  };
  auto traced = [](gui_harness::TraceFile& t, const std::string& line, size_t n) {
    return [&t, line, n] { return t.count(line) >= n; };
  };
  const Case cases[] = {
      {"a question answered No", 2,
       [&](gui_harness::TraceFile& t, Token&, FingerPrintManagementDialog&) {
         // Delete All, whose question opens on Cancel.
         return std::vector<KeyStage>{{nullptr, {"Tab", "Return", "Return"}},
                                      {traced(t, overlayGone, 1), {}}};
       },
       1, 2, {"Tab", "Return"}},
      {"the password prompt cancelled", 2,
       [&](gui_harness::TraceFile& t, Token&, FingerPrintManagementDialog&) {
         return std::vector<KeyStage>{{nullptr, {"Tab", "Return", "Tab", "Return"}},
                                      {traced(t, promptShown, 1), {"Escape"}},
                                      {traced(t, overlayGone, 2), {}}};
       },
       1, 2, {"Tab", "Return"}},
      {"an enrolment", 0,
       [&](gui_harness::TraceFile& t, Token& token, FingerPrintManagementDialog& dialog) {
         return std::vector<KeyStage>{
             {nullptr, {"shift+Tab", "shift+Tab", "Down", "Tab", "=thumb", "Return"}},
             {traced(t, promptShown, 1), {"=" + kPassword, "Return"}},
             {[&token, &dialog] {
                return token.fingersOnToken() == 1 && FingerPrintManagementDialog::enrolmentsRunning() == 0 &&
                       !UiTaskQueue::instance().hasPending() && !dialog.stepWindow->shown();
              },
              {}}};
       },
       0, 1, {"shift+Tab", "Return"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    Token token;
    for (int i = 0; i < c.enrolled; ++i) token.enrol("finger " + std::to_string(i));
    FingerPrintManagementDialog dialog(token.serial(), 1.0f, 1.0f, token.core);
    std::vector<KeyStage> stages = c.before(trace, token, dialog);
    stages.front().focus = [&dialog] { return static_cast<Fl_Window*>(&dialog); };
    stages.back().keys = c.toQuestion;
    CloseWhen closer{[&] { return trace.count(questionShown) > c.questionsBefore; }};
    gui_harness::runWithKeyStages(dialog, [&] { return closer.runModal(dialog); }, stages);
    EXPECT_EQ(trace.count(questionShown), c.questionsBefore + 1) << "Tab and Enter did not act in the dialog";
    EXPECT_EQ(token.fingersOnToken(), c.fingersAfter);
  }
}

}  // namespace
