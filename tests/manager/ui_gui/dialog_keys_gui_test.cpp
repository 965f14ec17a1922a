// Every dialog from the keyboard, with real keys (xdotool) on a private Xvfb: Enter presses the
// default button (or the button that has the focus), which for a question whose Yes destroys
// something is No; Escape cancels; Tab reaches each control that acts and none that cannot.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros (None, Bool) clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/x.H>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manager/CertificateViewerDialog.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/ImportDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/RevealButton.h"
#include "manager/ui/SettingsDialogs.h"
#include "manager/ui/TextView.h"
#include "manager/ui/UpdateCheckDialog.h"
#include "manager/ui/ViewKeysDialog.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/FltkPump.h"
#include "tests/manager/harness/InProcessDisplay.h"
#include "tests/manager/harness/KeyTyping.h"
#include "tests/manager/support/FixedFingerprints.h"
#include "tests/support/TempFolder.h"

using namespace manager::ui;

namespace {

// Where the focus went after each event FLTK handled.
std::set<Fl_Widget*>* g_focused = nullptr;

int recordingDispatch(int event, Fl_Window* window) {
  int handled = Fl::handle_(event, window);
  if (g_focused && Fl::focus()) g_focused->insert(Fl::focus());
  return handled;
}

using gui_harness::runWithKeys;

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

// The fingerprint dialog with room to enrol, two fingers listed, and nothing chosen yet.
std::unique_ptr<FingerPrintManagementDialog> fingerprintDialog() {
  auto fingers = std::make_shared<manager_tests::FixedFingerprints>(
      "VKKEYS1", 10, std::vector<std::string>{"Right thumb (work)", "Left index"});
  return std::make_unique<FingerPrintManagementDialog>("VKKEYS1", 1.0f, 1.0f, fingers);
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
  auto importPfx = [] {
    auto dialog = std::make_unique<ImportDialog>(1.0f, 1.0f);
    dialog->chooseFile("/home/user/signing.pfx");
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
  auto fingerprints = [] { return std::unique_ptr<FLDialog>(fingerprintDialog()); };
  return {
      {"fingerprints, Enter closes", fingerprints, {"Return"}, 1},
      {"fingerprints, Escape", fingerprints, {"Escape"}, 0},
      {"message box, Enter", messageBox, {"Return"}, 1},
      {"message box, Escape", messageBox, {"Escape"}, 0},
      {"destructive question, Enter answers No", confirmation, {"Return"}, 0},
      {"destructive question, keypad Enter answers No", confirmation, {"KP_Enter"}, 0},
      {"destructive question, Escape", confirmation, {"Escape"}, 0},
      {"destructive question, Tab to Yes and Enter", confirmation, {"Tab", "Return"}, 1},
      {"destructive question, Tab to Yes, on to No and Enter", confirmation, {"Tab", "Tab", "Return"}, 0},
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
      // From Browse to the password: typed, Enter imports; erased, Enter does nothing.
      {"import of a PFX, password typed and Enter", importPfx, {"Tab", "=ab", "Return"}, 1},
      {"import of a PFX, password erased and Enter, then Escape", importPfx,
       {"Tab", "=ab", "BackSpace", "BackSpace", "Return", "Escape"}, 0},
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

// The read-only texts of the certificate viewer and View Keys select in the kit's pale green, not
// FLTK's navy, and the ones that take the keyboard show the focus frame while they have it.
TEST_F(DialogKeysTest, ReadOnlyTextsSelectInTheKitsColourAndShowTheFocusFrame) {
  manager::CertificateFields fields;
  fields.rows = {{"Subject", "CN=Erin"}};
  fields.fullText = "Certificate:";
  manager::CertificateViewerDialog viewer(fields);
  ViewKeysDialog keys(1.0f, 1.0f, sampleKeyPair(), true);
  struct Text {
    const char* name;
    Fl_Window* window;
    Fl_Widget* text;
    bool framed;  // a text view; the one-line fields have the fields' own ring
  } texts[] = {{"the viewer's fields", &viewer, viewer.fieldsView, true},
               {"the viewer's full text", &viewer, viewer.textView, true},
               {"View Keys' public key", &keys, keys.publicKey, true},
               {"View Keys' name", &keys, keys.fields[0], false}};
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.text->selection_color(), kSelectionColour);
    if (!t.framed) continue;
    t.window->show();
    ASSERT_TRUE(gui_harness::pumpUntil([&] { return gui_harness::mapped(t.window); }, 10));
    t.window->wait_for_expose();
    ASSERT_TRUE(t.text->take_focus());
    t.window->redraw();
    Fl::flush();
    XSync(fl_display, False);
    XImage* image = XGetImage(fl_display, fl_xid(t.window), t.text->x(), t.text->y() + t.text->h() / 2, 1, 1,
                              AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x228B57u) << "no focus frame";
    XDestroyImage(image);
    t.window->hide();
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

std::string nameOf(Fl_Widget* widget) {
  if (auto* picture = dynamic_cast<FLHoverButton*>(widget)) return picture->imageName();
  if (widget->label()) return widget->label();
  if (widget->tooltip()) return widget->tooltip();
  return "a control at " + std::to_string(widget->x()) + "," + std::to_string(widget->y());
}

// Tab reaches each button that acts and each control named besides (fields, choices), and never a
// control that cannot be pressed: an inactive Enroll, the eye of a password field not asked for;
// a picture button that cannot be pressed shows its grey picture.
TEST_F(DialogKeysTest, TabReachesEveryControlThatActsAndNoneThatCannot) {
  struct TabCase {
    const char* name;
    std::function<std::unique_ptr<FLDialog>()> make;
    std::function<std::vector<Fl_Widget*>(FLDialog&)> alsoReached;
    std::function<std::vector<Fl_Widget*>(FLDialog&)> neverReached;  // controls that cannot act now
  };
  auto none = [](FLDialog&) { return std::vector<Fl_Widget*>{}; };
  auto importOf = [](const char* path) {
    return [path] {
      auto dialog = std::make_unique<ImportDialog>(1.0f, 1.0f);
      dialog->chooseFile(path);
      return std::unique_ptr<FLDialog>(std::move(dialog));
    };
  };
  const TabCase cases[] = {
      {"message box", [] { return std::make_unique<VelqorMessageBox>(VelqorMessageBox::Mood::info, "Done"); }, none,
       none},
      {"confirmation", [] { return std::make_unique<ConfirmationDialog>(1.0f, 1.0f, "confirm_init_token.png"); }, none,
       none},
      {"change password", filledChangePassword, none, none},
      {"view keys", [] { return std::make_unique<ViewKeysDialog>(1.0f, 1.0f, sampleKeyPair(), true); }, none, none},
      {"single sign-on", [] { return std::make_unique<SSOConfirmDialog>(1.0f, 1.0f); }, none, none},
      {"import of a certificate file (no password)", importOf("/home/user/signing.cer"), none,
       [](FLDialog& d) { return std::vector<Fl_Widget*>{static_cast<ImportDialog&>(d).reveal->button}; }},
      {"import of a PFX file", importOf("/home/user/signing.pfx"),
       [](FLDialog& d) { return std::vector<Fl_Widget*>{static_cast<ImportDialog&>(d).passwordField}; }, none},
      {"fingerprints, nothing chosen", [] { return std::unique_ptr<FLDialog>(fingerprintDialog()); },
       [](FLDialog& d) {
         auto& dialog = static_cast<FingerPrintManagementDialog&>(d);
         return std::vector<Fl_Widget*>{dialog.fingerChoice, dialog.nicknameField};
       },
       [](FLDialog& d) {
         return std::vector<Fl_Widget*>{static_cast<FingerPrintManagementDialog&>(d).enrolButton};
       }},
      {"fingerprints, none enrolled",
       [] {
         auto fingers = std::make_shared<manager_tests::FixedFingerprints>("VKKEYS1", 10, std::vector<std::string>{});
         return std::unique_ptr<FLDialog>(std::make_unique<FingerPrintManagementDialog>("VKKEYS1", 1.0f, 1.0f, fingers));
       },
       none,
       [](FLDialog& d) {
         return std::vector<Fl_Widget*>{static_cast<FingerPrintManagementDialog&>(d).deleteAllButton};
       }},
  };
  for (const TabCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FLDialog> dialog = c.make();
    std::vector<Fl_Widget*> wanted = actingButtons(*dialog);
    ASSERT_FALSE(wanted.empty());
    for (Fl_Widget* control : c.alsoReached(*dialog)) wanted.push_back(control);
    std::set<Fl_Widget*> focused;
    g_focused = &focused;
    Fl::event_dispatch(recordingDispatch);
    // Once round the dialog's controls and more, then away.
    std::vector<std::string> keys(wanted.size() * 2 + 4, "Tab");
    keys.push_back("Escape");
    EXPECT_EQ(runWithKeys(*dialog, keys), 0);
    Fl::event_dispatch(nullptr);
    g_focused = nullptr;
    for (Fl_Widget* control : wanted) EXPECT_TRUE(focused.count(control)) << "Tab never reached " << nameOf(control);
    for (Fl_Widget* control : c.neverReached(*dialog)) {
      EXPECT_FALSE(focused.count(control)) << "Tab reached " << nameOf(control) << ", which cannot act now";
      // A picture button that cannot act looks so: its grey picture.
      auto* picture = dynamic_cast<FLHoverButton*>(control);
      if (picture) {
        EXPECT_NE(picture->imageName().find("disabled"), std::string::npos) << picture->imageName();
      }
    }
    for (Fl_Widget* control : focused) {
      if (control == dialog.get()) continue;
      EXPECT_TRUE(control->active_r()) << "Tab reached " << nameOf(control) << ", inactive";
    }
  }
}

// The Import dialog opens with the keyboard on Browse, where it acts, not in the file field, which
// takes no typing: Enter there asks for the file at once.
TEST_F(DialogKeysTest, ImportOpensWithTheKeyboardOnBrowse) {
  ImportDialog dialog(1.0f, 1.0f);
  int asked = 0;
  dialog.askForFile = [&asked] {
    ++asked;
    return std::optional<std::string>();
  };
  EXPECT_EQ(runWithKeys(dialog, {"Return", "Escape"}), 0);
  EXPECT_EQ(asked, 1) << "Enter as the dialog opened did not browse";
}

// After FLTK's file chooser closes, chosen or cancelled, the keyboard is back in the Import
// dialog: on the password of a chosen PFX, else on Browse. No window manager; the pointer stays in
// the screen's corner, and yet the chooser opens over the dialog; the test gives the chooser the
// keyboard as a desktop would.
TEST_F(DialogKeysTest, KeysActInTheImportDialogAfterTheFileChooser) {
  using gui_harness::KeyStage;
  tests::TempFolder folder;
  const std::string pfx = folder.path() + "/signing.pfx";
  std::ofstream(pfx) << "not read here";
  setenv("VELQOR_UI_PLAIN_CHOOSER", "1", 1);
  const std::string title = "Select PFX File";
  auto chooserGone = [title] { return gui_harness::windowTitled(title) == nullptr; };
  struct Case {
    const char* name;
    const char* chosenBefore;            // a file chosen before Browse, or null
    std::vector<std::string> toBrowse;   // from the control that has the focus when the dialog opens
    std::vector<std::string> inChooser;  // with the chooser's file name field focused
    std::vector<std::string> after;      // once the chooser has gone
    const char* file;
    const char* password;
  };
  const Case cases[] = {
      // The folder the chooser starts in is erased, the path typed from "//" (see WindowGuiFixture).
      {"a PFX chosen, its password typed, Enter", nullptr, {}, {"End", "shift+Home", "BackSpace", "=/" + pfx, "Return"},
       {"=secret", "Return"}, pfx.c_str(), "secret"},
      {"cancelled, Tab to Import past Cancel, Enter", "/home/user/signing.cer", {"shift+Tab", "shift+Tab"}, {"Escape"}, {"Tab", "Tab", "Return"},
       "/home/user/signing.cer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportDialog dialog(1.0f, 1.0f);
    if (c.chosenBefore) dialog.chooseFile(c.chosenBefore);
    // Shown and drawn: it stands where it opens (anything run before FLTK draws has run); whether
    // that is over the dialog is kept.
    bool chooserOverDialog = false;
    auto chooserSettled = [&] {
      Fl_Window* chooser = gui_harness::windowTitled(title);
      if (!chooser || chooser->damage()) return false;
      chooserOverDialog = gui_harness::shownOver(title, dialog);
      return true;
    };
    std::vector<std::string> browse = c.toBrowse;
    browse.push_back("Return");
    std::vector<KeyStage> stages = {
        {nullptr, browse, [&dialog] { return static_cast<Fl_Window*>(&dialog); }},
        {chooserSettled, c.inChooser, [title] { return gui_harness::windowTitled(title); }},
        {chooserGone, c.after},
    };
    EXPECT_EQ(gui_harness::runWithKeyStages(dialog, [&] { return dialog.showModal(); }, stages), 1);
    EXPECT_TRUE(chooserOverDialog) << "the chooser opened away from the dialog";
    EXPECT_EQ(dialog.filePath(), c.file);
    EXPECT_EQ(dialog.password(), c.password);
  }
  unsetenv("VELQOR_UI_PLAIN_CHOOSER");
}

}  // namespace
