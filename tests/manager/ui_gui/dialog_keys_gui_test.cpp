// Every dialog from the keyboard, with real keys (xdotool) on a private Xvfb: Enter presses the
// confirming button (or the button that has the focus), Escape cancels, and Tab reaches each
// button that acts.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros (None, Bool) clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/x.H>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "manager/CertificateViewerDialog.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/ImportDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/SettingsDialogs.h"
#include "manager/ui/UpdateCheckDialog.h"
#include "manager/ui/ViewKeysDialog.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/FltkPump.h"
#include "tests/manager/harness/InProcessDisplay.h"
#include "tests/manager/support/FixedFingerprints.h"

using namespace manager::ui;

namespace {

// Where the focus went after each event FLTK handled.
std::set<Fl_Widget*>* g_focused = nullptr;

int recordingDispatch(int event, Fl_Window* window) {
  int handled = Fl::handle_(event, window);
  if (g_focused && Fl::focus()) g_focused->insert(Fl::focus());
  return handled;
}

// Gives a window the keyboard and types keys into it once the server shows it. It runs on the FLTK
// thread (a timeout inside the window's modal loop): xdotool is started only from there, never
// while another thread of this process may hold the allocator's lock that a forked child needs.
struct KeyDriver {
  Fl_Window* window;
  std::vector<std::string> keys;
  bool typed = false;
  bool gaveUp = false;  // the keys left the window open: the test closed it rather than hang

  // A bound, not a wait: a window that ignores its keys fails its case instead of hanging the test.
  static constexpr double kGiveUpSeconds = 30.0;
  static void giveUp(void* self) {
    auto* driver = static_cast<KeyDriver*>(self);
    driver->gaveUp = true;
    driver->window->hide();
  }

  static void drive(void* self) {
    auto* driver = static_cast<KeyDriver*>(self);
    XWindowAttributes attributes;
    if (!driver->window->shown() ||
        !XGetWindowAttributes(fl_display, fl_xid(driver->window), &attributes) || attributes.map_state != IsViewable) {
      Fl::repeat_timeout(0.02, drive, self);
      return;
    }
    std::string display = gui_harness::InProcessDisplay::display();
    gui_harness::runOn(display, {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(driver->window))});
    for (const std::string& key : driver->keys) {
      bool text = key.size() > 1 && key[0] == '=';
      gui_harness::runOn(display, text ? std::vector<std::string>{"xdotool", "type", "--delay", "30", key.substr(1)}
                                       : std::vector<std::string>{"xdotool", "key", "--delay", "30", key});
    }
    driver->typed = true;  // the window handles the keys once this returns to its loop
    Fl::add_timeout(kGiveUpSeconds, giveUp, self);
  }
};

// Runs a window modally (`run` returns once it is closed) while the keys are typed into it; gives
// what `run` gave.
int runWithKeys(Fl_Window& dialog, const std::function<int()>& run, const std::vector<std::string>& keys) {
  KeyDriver driver{&dialog, keys};
  Fl::add_timeout(0.0, KeyDriver::drive, &driver);
  int result = run();
  Fl::remove_timeout(KeyDriver::drive, &driver);
  Fl::remove_timeout(KeyDriver::giveUp, &driver);
  EXPECT_TRUE(driver.typed);
  EXPECT_FALSE(driver.gaveUp) << "the keys did not close the window";
  return result;
}

int runWithKeys(FLDialog& dialog, const std::vector<std::string>& keys) {
  return runWithKeys(dialog, [&] { return dialog.showModal(); }, keys);
}

VelqorKeyPair sampleKeyPair() {
  VelqorKeyPair pair{};
  std::snprintf(pair.label, sizeof pair.label, "%s", "Signing key");
  pair.publicKeyLength = 64;
  for (int i = 0; i < 64; ++i) pair.publicKey[i] = static_cast<uint8_t>(i * 37 + 11);
  return pair;
}

// Change Password with an acceptable old, new and repeated password typed in.
std::unique_ptr<FLDialog> filledChangePassword() {
  auto dialog = std::make_unique<ChangePasswordDialog>(1.0f, 1.0f);
  dialog->oldField->value("0000");
  dialog->newField->value("12345678");
  dialog->confirmField->value("12345678");
  dialog->check();
  return dialog;
}

struct KeyCase {
  const char* name;
  std::function<std::unique_ptr<FLDialog>()> make;
  std::vector<std::string> keys;
  int result;
};

std::vector<KeyCase> keyCases() {
  auto messageBox = [] { return std::make_unique<VelqorMessageBox>(VelqorMessageBox::Mood::error, "Wrong password"); };
  auto confirmation = [] { return std::make_unique<ConfirmationDialog>(1.0f, 1.0f, "confirm_init_token.png"); };
  auto custom = [] {
    return std::make_unique<CustomConfirmDialog>(1.0f, 1.0f, "Password Change Required", "Kindly change it.");
  };
  auto changePassword = filledChangePassword;
  auto verification = [] { return std::make_unique<VerificationDialog>(1.0f, 1.0f, "verification.png"); };
  auto viewKeys = [] { return std::make_unique<ViewKeysDialog>(1.0f, 1.0f, sampleKeyPair(), true); };
  auto import = [] {
    auto dialog = std::make_unique<ImportDialog>(1.0f, 1.0f);
    dialog->chooseFile("/home/user/signing.cer");
    return dialog;
  };
  auto settings = [] {
    TokenInfo info{};
    info.singleSignOnEnabled = 1;
    return std::make_unique<SettingsDialog>(1.0f, 1.0f, info);
  };
  auto ssoConfirm = [] { return std::make_unique<SSOConfirmDialog>(1.0f, 1.0f); };
  auto update = [] { return std::make_unique<UpdateCheckDialog>("update_required.png", true, "1.4.2", "1.5.0", 1.0f, 1.0f); };
  auto upToDate = [] { return std::make_unique<UpdateCheckDialog>("upto_date.png", false, "", "", 1.0f, 1.0f); };
  auto fingerprints = [] {
    auto fingers = std::make_shared<manager_tests::FixedFingerprints>(
        "VKKEYS1", 10, std::vector<std::string>{"Right thumb (work)", "Left index"});
    return std::make_unique<FingerPrintManagementDialog>("VKKEYS1", 1.0f, 1.0f, fingers);
  };
  return {
      {"fingerprints, Enter closes", fingerprints, {"Return"}, 1},
      {"fingerprints, Escape", fingerprints, {"Escape"}, 0},
      {"message box, Enter", messageBox, {"Return"}, 1},
      {"message box, Escape", messageBox, {"Escape"}, 0},
      {"confirmation, Enter", confirmation, {"Return"}, 1},
      {"confirmation, Escape", confirmation, {"Escape"}, 0},
      {"confirmation, Tab to Cancel and Enter", confirmation, {"Tab", "Return"}, 0},
      {"custom confirmation, Enter", custom, {"Return"}, 1},
      {"custom confirmation, Escape", custom, {"Escape"}, 0},
      {"change password, Enter", changePassword, {"Return"}, 1},
      {"change password, Escape", changePassword, {"Escape"}, 0},
      {"verification, typed and Enter", verification, {"=4321", "Return"}, 1},
      {"verification, too short and Enter, then Escape", verification, {"=432", "Return", "Escape"}, 0},
      {"view keys, Enter", viewKeys, {"Return"}, 1},
      {"view keys, Escape", viewKeys, {"Escape"}, 0},
      {"import, Enter", import, {"Return"}, 1},
      {"import, Escape", import, {"Escape"}, 0},
      {"settings, Enter closes", settings, {"Return"}, 1},
      {"single sign-on, ticked with the keyboard and Enter", ssoConfirm, {"space", "Tab", "Tab", "Return"}, 1},
      {"single sign-on, Escape", ssoConfirm, {"Escape"}, 0},
      {"update available, Enter", update, {"Return"}, 1},
      {"update available, Escape", update, {"Escape"}, 0},
      {"up to date, Enter", upToDate, {"Return"}, 0},
  };
}

class DialogKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!gui_harness::InProcessDisplay::available()) GTEST_SKIP() << "Xvfb not available";
    const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
    setImagesFolder(dir ? dir : "manager/images");
  }
};

TEST_F(DialogKeysTest, EnterConfirmsAndEscapeCancelsInEveryDialog) {
  for (const KeyCase& c : keyCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FLDialog> dialog = c.make();
    EXPECT_EQ(runWithKeys(*dialog, c.keys), c.result);
  }
}

TEST_F(DialogKeysTest, EnterHandsOverWhatWasTyped) {
  VerificationDialog dialog(1.0f, 1.0f, "verification.png");
  ASSERT_EQ(runWithKeys(dialog, {"=4321", "KP_Enter"}), 1);
  EXPECT_EQ(dialog.password(), "4321");
}

// The certificate viewer (a window of its own, not a picture dialog) closes with Enter and Escape.
TEST_F(DialogKeysTest, CertificateViewerClosesWithEnterAndEscape) {
  for (const char* key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    manager::CertificateFields fields;
    fields.rows = {{"Subject", "CN=Erin"}};
    fields.fullText = "Certificate:";
    manager::CertificateViewerDialog viewer(fields);
    bool closed = false;
    runWithKeys(viewer, [&] {
      viewer.show();
      // Once the key has come, the viewer is gone; bounded, so a viewer that stays fails the case.
      closed = gui_harness::pumpUntil([&] { return !viewer.shown(); }, 10);
      viewer.hide();
      return 0;
    }, {key});
    EXPECT_TRUE(closed) << "the viewer stayed open";
  }
}

// The buttons of a dialog that act on a press (not pictures).
std::vector<Fl_Widget*> actingButtons(Fl_Group& group) {
  std::vector<Fl_Widget*> buttons;
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* child = group.child(i);
    if (dynamic_cast<Fl_Button*>(child) && child->active() && child->callback() != Fl_Widget::default_callback)
      buttons.push_back(child);
    if (Fl_Group* inner = child->as_group()) {
      std::vector<Fl_Widget*> more = actingButtons(*inner);
      buttons.insert(buttons.end(), more.begin(), more.end());
    }
  }
  return buttons;
}

TEST_F(DialogKeysTest, TabReachesEveryButton) {
  struct TabCase {
    const char* name;
    std::function<std::unique_ptr<FLDialog>()> make;
  };
  const TabCase cases[] = {
      {"message box", [] { return std::make_unique<VelqorMessageBox>(VelqorMessageBox::Mood::info, "Done"); }},
      {"confirmation", [] { return std::make_unique<ConfirmationDialog>(1.0f, 1.0f, "confirm_init_token.png"); }},
      {"change password", filledChangePassword},
      {"view keys", [] { return std::make_unique<ViewKeysDialog>(1.0f, 1.0f, sampleKeyPair(), true); }},
      {"single sign-on", [] { return std::make_unique<SSOConfirmDialog>(1.0f, 1.0f); }},
  };
  for (const TabCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FLDialog> dialog = c.make();
    std::vector<Fl_Widget*> buttons = actingButtons(*dialog);
    ASSERT_FALSE(buttons.empty());
    std::set<Fl_Widget*> focused;
    g_focused = &focused;
    Fl::event_dispatch(recordingDispatch);
    // Once round the dialog's controls and more, then away.
    std::vector<std::string> keys(buttons.size() * 2 + 4, "Tab");
    keys.push_back("Escape");
    EXPECT_EQ(runWithKeys(*dialog, keys), 0);
    Fl::event_dispatch(nullptr);
    g_focused = nullptr;
    for (Fl_Widget* button : buttons) {
      std::string name = dynamic_cast<FLHoverButton*>(button) ? dynamic_cast<FLHoverButton*>(button)->imageName()
                                                               : std::string(button->label() ? button->label() : "?");
      EXPECT_TRUE(focused.count(button)) << "Tab never reached " << name;
    }
  }
}

}  // namespace
