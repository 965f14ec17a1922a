// The dialogs' rules without showing them: enable rules, texts, sizes and results.
#include <FL/Fl_Box.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/ImportDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/ProcessingDialog.h"
#include "manager/ui/SettingsDialogs.h"
#include "manager/ui/UpdateCheckDialog.h"
#include "manager/ui/ViewKeysDialog.h"

using namespace manager::ui;

namespace {

// Fixture for the dialog tests. Before each test it points the image lookup at the folder named by
// VELQOR_MANAGER_IMAGES. Without that variable it uses a path relative to the working directory,
// so the tests must then run from the folder that holds manager/images.
class DialogTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
    setImagesFolder(dir ? dir : "manager/images");
  }
};

// One row of the change-password table: the old, new and confirm texts, the expected error label
// (empty for none), whether Continue ends up enabled, and whether the new and old fields turn red.
struct ChangeCase {
  const char* old;
  const char* next;
  const char* confirm;
  const char* error;
  bool continueOn;
  bool newRed, oldRed;
};

// Joins the image-folder fixture with a parameter, so each table row runs as its own test.
class ChangePasswordRules : public DialogTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangePasswordRules, ErrorAndContinue) {
  ChangeCase c = GetParam();
  ChangePasswordDialog dialog(1.0f, 1.0f);
  dialog.oldField->value(c.old);
  dialog.newField->value(c.next);
  dialog.confirmField->value(c.confirm);
  // Setting value() from code fires no FLTK callback, so the rule is run by calling check()
  // directly.
  dialog.check();
  // A null label counts as an empty string, so rows without an error can expect "".
  EXPECT_STREQ(dialog.errorLabel->label() ? dialog.errorLabel->label() : "", c.error);
  EXPECT_EQ(dialog.continueButton->active() != 0, c.continueOn);
  // The button's picture follows its enabled state as well as its active flag.
  EXPECT_EQ(dialog.continueButton->imageName(), c.continueOn ? "continue.png" : "continue_disabled.png");
  EXPECT_EQ(dialog.newField->textcolor() == FL_RED, c.newRed);
  EXPECT_EQ(dialog.oldField->textcolor() == FL_RED, c.oldRed);
}

// Traced rows: differing new and confirm texts show the mismatch error and redden only the new
// field. Equal old and new redden both fields. "123" shows no error yet keeps Continue off, so a
// short password blocks silently. Only a matching, long enough, different password enables
// Continue.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangePasswordRules,
    testing::Values(ChangeCase{"0000", "1234", "1235", "Passwords Does Not Match", false, true, false},
                    ChangeCase{"0000", "1234", "1234", "", true, false, false},
                    ChangeCase{"1234", "1234", "1234", "Old & New Password Must Be Different", false, true, true},
                    ChangeCase{"", "1234", "1234", "Old & New Password Must Be Different", false, true, true},
                    ChangeCase{"0000", "123", "123", "", false, false, false},
                    ChangeCase{"0000", "12345", "1234", "Passwords Does Not Match", false, true, false}));

// setOldPassword fills the old field and makes it read-only. After Continue, the result is 1, both
// passwords come back as strings, and the new and confirm fields are emptied.
TEST_F(DialogTest, ChangePasswordHandsOverTheStringsAndWipesTheFields) {
  ChangePasswordDialog dialog(1.0f, 1.0f);
  dialog.setOldPassword("0000");
  EXPECT_TRUE(dialog.oldField->readonly());
  dialog.newField->value("secret1");
  dialog.confirmField->value("secret1");
  dialog.check();
  ASSERT_TRUE(dialog.continueButton->active());
  // do_callback runs the button's callback as a click would.
  dialog.continueButton->do_callback();
  EXPECT_EQ(dialog.result(), 1);
  EXPECT_EQ(dialog.oldPassword(), "0000");
  EXPECT_EQ(dialog.newPassword(), "secret1");
  EXPECT_EQ(dialog.newField->size(), 0);
  EXPECT_EQ(dialog.confirmField->size(), 0);
}

// Continue turns on at four characters and stays on above that. The last step, back to "123",
// proves it turns off again when text is removed.
TEST_F(DialogTest, VerificationEnablesAtTheFourthCharacter) {
  VerificationDialog dialog(1.0f, 1.0f, "verification.png");
  const struct {
    const char* text;
    bool on;
  } steps[] = {{"", false}, {"123", false}, {"1234", true}, {"12345", true}, {"123", false}};
  for (const auto& step : steps) {
    dialog.passwordField->value(step.text);
    dialog.check();
    EXPECT_EQ(dialog.continueButton->active() != 0, step.on) << step.text;
  }
  // A valid password entered after the table is what Continue hands over.
  dialog.passwordField->value("1234");
  dialog.check();
  dialog.continueButton->do_callback();
  EXPECT_EQ(dialog.result(), 1);
  EXPECT_EQ(dialog.password(), "1234");
}

// One import row: the chosen path, whether the password field becomes active, and whether Import
// is enabled right away.
struct ImportCase {
  const char* path;
  bool passwordActive;
  bool importOn;
};

class ImportRules : public DialogTest, public testing::WithParamInterface<ImportCase> {};

TEST_P(ImportRules, PasswordAndImportFollowTheName) {
  ImportCase c = GetParam();
  ImportDialog dialog(1.0f, 1.0f);
  dialog.chooseFile(c.path);
  EXPECT_STREQ(dialog.fileField->value(), c.path);
  EXPECT_EQ(dialog.passwordField->active() != 0, c.passwordActive) << c.path;
  EXPECT_EQ(dialog.importButton->active() != 0, c.importOn) << c.path;
}

// The extension is matched on the end of the name regardless of case, so .pfx, .PFX and .P12 need
// a password and leave Import off. ".p12" inside a folder name, or a bare "pfx" with no dot, does
// not count. Certificate files such as .cer and .crt enable Import at once.
INSTANTIATE_TEST_SUITE_P(Table, ImportRules,
                         testing::Values(ImportCase{"/home/u/id.pfx", true, false},
                                         ImportCase{"/home/u/ID.PFX", true, false},
                                         ImportCase{"/home/u/id.P12", true, false},
                                         ImportCase{"/home/u/x.p12dir/a.cer", false, true},
                                         ImportCase{"/home/u/a.crt", false, true},
                                         ImportCase{"/home/u/pfx", false, true}));

TEST_F(DialogTest, ImportPasswordEnablesImportAndIsHandedOver) {
  ImportDialog dialog(1.0f, 1.0f);
  // askForFile stands in for the file chooser, so Browse runs without a native window and picks
  // this PFX path.
  dialog.askForFile = [] { return std::optional<std::string>("/tmp/a.pfx"); };
  dialog.browseButton->do_callback();
  ASSERT_FALSE(dialog.importButton->active());
  dialog.passwordField->value("pw");
  // checkPassword is the rule for the password field, called by hand for the same reason check()
  // is.
  dialog.checkPassword();
  EXPECT_TRUE(dialog.importButton->active());
  dialog.passwordField->value("");
  dialog.checkPassword();
  EXPECT_FALSE(dialog.importButton->active());  // no PFX is read without its password
  dialog.passwordField->value("pw");
  dialog.checkPassword();
  dialog.importButton->do_callback();
  EXPECT_EQ(dialog.result(), 1);
  EXPECT_EQ(dialog.filePath(), "/tmp/a.pfx");
  EXPECT_EQ(dialog.password(), "pw");
}

// An empty optional stands for a cancelled chooser: the earlier .cer path and the enabled Import
// must survive it.
TEST_F(DialogTest, CancelledBrowseChangesNothing) {
  ImportDialog dialog(1.0f, 1.0f);
  dialog.chooseFile("/tmp/a.cer");
  dialog.askForFile = [] { return std::optional<std::string>(); };
  dialog.browseButton->do_callback();
  EXPECT_STREQ(dialog.fileField->value(), "/tmp/a.cer");
  EXPECT_TRUE(dialog.importButton->active());
}

// Each checkbox callback flips the tick. Confirm is enabled, and shows its enabled picture, only
// while the box is ticked.
TEST_F(DialogTest, SsoConfirmEnablesConfirmOnlyWhileTicked) {
  SSOConfirmDialog dialog(1.0f, 1.0f);
  EXPECT_FALSE(dialog.confirmButton->active());
  dialog.checkbox->do_callback();
  EXPECT_TRUE(dialog.checked());
  EXPECT_TRUE(dialog.confirmButton->active());
  EXPECT_EQ(dialog.confirmButton->imageName(), "confirm.png");
  dialog.checkbox->do_callback();
  EXPECT_FALSE(dialog.confirmButton->active());
  EXPECT_EQ(dialog.confirmButton->imageName(), "confirm_disabled.png");
}

// One settings row: the token's stored single-sign-on value, the answer the confirmation gives,
// and the state expected after one toggle.
struct SettingsCase {
  uint32_t initial;
  int confirmation;  // what the confirmation returns; -1: must not be asked
  int expectState;
};

class SettingsRules : public DialogTest, public testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsRules, TogglePressAndClose) {
  SettingsCase c = GetParam();
  TokenInfo info{};
  info.singleSignOnEnabled = c.initial;
  SettingsDialog dialog(1.0f, 1.0f, info);
  int asked = 0;
  // Stands in for the confirmation question and counts how often it is asked.
  dialog.askConfirmation = [&] {
    ++asked;
    return c.confirmation;
  };
  dialog.toggle->do_callback();
  EXPECT_EQ(asked, c.confirmation < 0 ? 0 : 1);
  EXPECT_EQ(dialog.state(), c.expectState);
  dialog.closeButton->do_callback();
  // Closing hands the toggled state back as the dialog's result.
  EXPECT_EQ(dialog.result(), c.expectState);
}

// Traced rows: stored 1 switches off without asking and gives 0. Stored 0 asks first; answer 0
// keeps 0 and answer 1 gives 1. Stored 7 is also asked about, like 0, and ends at 1 on a yes.
INSTANTIATE_TEST_SUITE_P(Table, SettingsRules,
                         testing::Values(SettingsCase{1, -1, 0}, SettingsCase{0, 0, 0}, SettingsCase{0, 1, 1},
                                         SettingsCase{7, 1, 1}));

struct AlgorithmCase {
  uint32_t code;
  const char* name;
};

class AlgorithmNames : public testing::TestWithParam<AlgorithmCase> {};

TEST_P(AlgorithmNames, ByCode) { EXPECT_STREQ(keyAlgorithmName(GetParam().code), GetParam().name); }

// Codes 1 to 7 name their algorithms. Any other code, 0 or 99 here, falls back to "RSA 2048".
INSTANTIATE_TEST_SUITE_P(Table, AlgorithmNames,
                         testing::Values(AlgorithmCase{1, "RSA 1024"}, AlgorithmCase{2, "RSA 2048"},
                                         AlgorithmCase{3, "RSA 3072"}, AlgorithmCase{4, "RSA 4096"},
                                         AlgorithmCase{5, "ECC 256"}, AlgorithmCase{6, "ECC 384"},
                                         AlgorithmCase{7, "ECC 521"}, AlgorithmCase{0, "RSA 2048"},
                                         AlgorithmCase{99, "RSA 2048"}));

// The id bytes are shown as two-digit uppercase hex, each followed by a space. The public key view
// is three characters per byte of the whole array: the oversized length is clamped to the array's
// size.
TEST_F(DialogTest, ViewKeysShowsTheRows) {
  VelqorKeyPair pair;
  std::strcpy(pair.label, "Signing key");
  pair.objectId[0] = 0x01;
  pair.objectId[1] = 0xAB;
  pair.objectIdLength = 2;
  pair.publicKey[0] = 0x04;
  pair.publicKeyLength = 5000;  // beyond its array: kept within it
  pair.algorithm = 5;
  ViewKeysDialog dialog(1.0f, 1.0f, pair, false);
  EXPECT_STREQ(dialog.fields[0]->value(), "Signing key");
  EXPECT_STREQ(dialog.fields[1]->value(), "01 AB ");
  EXPECT_STREQ(dialog.fields[2]->value(), "ECC 256");
  EXPECT_STREQ(dialog.fields[3]->value(), "Not Available");
  EXPECT_EQ(dialog.publicKey->text().size(), sizeof pair.publicKey * 3);
  EXPECT_EQ(dialog.inset(), 0);
}

// The box is built at scale 0.8 and the scale is reset before checking. The expected 384 × 272 is
// therefore the size fixed at construction, not recomputed afterwards.
TEST_F(DialogTest, MessageBoxGrowsWithTheUiScale) {
  setUiScale(0.8f);
  VelqorMessageBox box(VelqorMessageBox::Mood::info, "Hello");
  setUiScale(1.0f);
  EXPECT_EQ(box.w(), 384);
  EXPECT_EQ(box.h(), 272);
  EXPECT_STREQ(box.messageLabel->label(), "Hello");
  EXPECT_TRUE(box.messageLabel->align() & FL_ALIGN_WRAP);
  EXPECT_EQ(box.title(), "Velqor VelqorMessageBox");
}

// Yes gives 1 and Cancel gives 0, even over a result preset to 1. The custom dialog shows its own
// title and uses the green Yes picture.
TEST_F(DialogTest, ConfirmationButtonsGiveTheirResults) {
  ConfirmationDialog yes(1.0f, 1.0f, "confirm_delete_certificate.png");
  yes.yesButton->do_callback();
  EXPECT_EQ(yes.result(), 1);
  ConfirmationDialog cancel(1.0f, 1.0f, "confirm_delete_certificate.png");
  cancel.setResult(1);
  cancel.cancelButton->do_callback();
  EXPECT_EQ(cancel.result(), 0);
  CustomConfirmDialog custom(1.0f, 1.0f, "Password Change Required", "Change it now?");
  EXPECT_STREQ(custom.titleLabel->label(), "Password Change Required");
  custom.yesButton->do_callback();
  EXPECT_EQ(custom.result(), 1);
  EXPECT_EQ(custom.yesButton->imageName(), "yes_green.png");
}

// With an update available, the dialog is 400 high and has a Yes button giving 1. When up to date,
// it is 325 high, has no Yes button (null), and highlights Cancel, which gives 0.
TEST_F(DialogTest, UpdateDialogSizesAndButtons) {
  UpdateCheckDialog available("update_required.png", true, "1.0.0", "1.2.0", 1.0f, 1.0f);
  EXPECT_EQ(available.h(), 400);
  ASSERT_NE(available.yesButton, nullptr);
  available.yesButton->do_callback();
  EXPECT_EQ(available.result(), 1);
  UpdateCheckDialog upToDate("upto_date.png", false, "", "", 1.0f, 1.0f);
  EXPECT_EQ(upToDate.h(), 325);
  EXPECT_EQ(upToDate.yesButton, nullptr);
  EXPECT_TRUE(upToDate.cancelButton->highlighted);
  upToDate.cancelButton->do_callback();
  EXPECT_EQ(upToDate.result(), 0);
}

struct BlendCase {
  unsigned char below;
  unsigned char expect;
};

class OverlayBlend : public testing::TestWithParam<BlendCase> {};

TEST_P(OverlayBlend, DimsWith1E1E1EAt190) {
  EXPECT_EQ(blendOverlayChannel(GetParam().below, 0x1E, kOverlayAlpha), GetParam().expect);
}

// The rows fit the overlay being weighted by 190/255 and the result rounded. For 0: 30·190/255 ≈
// 22.4, giving 22. For 255: 65 + 22.4 ≈ 87. An underlying value equal to the overlay, 0x1E, stays
// unchanged.
INSTANTIATE_TEST_SUITE_P(Table, OverlayBlend,
                         testing::Values(BlendCase{0, 22}, BlendCase{0x1E, 0x1E}, BlendCase{255, 87},
                                         BlendCase{128, 55}));

}  // namespace
