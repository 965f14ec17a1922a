// Every picture button of every dialog, at the window's two scales: the picture is drawn at the
// button's own size (no bands beside it, never enlarged), and buttons that share a row have one size.
#include <FL/Fl_Group.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_PNG_Image.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/ui/Drawing.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/ImportDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/PrintDialog.h"
#include "manager/ui/SettingsDialogs.h"
#include "manager/ui/UpdateCheckDialog.h"
#include "manager/ui/ViewKeysDialog.h"
#include "tests/manager/support/FixedFingerprints.h"

using namespace manager::ui;

namespace {

std::string imagesDir() {
  const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
  // A trailing slash is added, so picture names can be appended directly.
  return dir ? std::string(dir) + "/" : std::string("manager/images/");
}

VelqorKeyPair sampleKeyPair() {
  VelqorKeyPair pair;
  // The label is filled through snprintf bounded by the array, and objectIdLength 1 matches the
  // single id byte set.
  std::snprintf(pair.label, sizeof pair.label, "%s", "Signing key");
  pair.objectId[0] = 0x01;
  pair.objectIdLength = 1;
  pair.publicKeyLength = 8;
  pair.algorithm = 2;
  return pair;
}

using DialogMaker = std::function<std::unique_ptr<FLDialog>(float scale)>;

// Every dialog that shows picture buttons, in the states that change its pictures.
const std::map<std::string, DialogMaker>& dialogs() {
  // Built once on first use; a std::map walks the dialogs in name order.
  static const std::map<std::string, DialogMaker> table = {
      {"message box",
       [](float s) {
         // This dialog takes its scale from the global setUiScale, not from its constructor, which
         // is why TearDown sets it back to 1.0.
         setUiScale(s);
         return std::make_unique<VelqorMessageBox>(VelqorMessageBox::Mood::info, "Text");
       }},
      {"confirmation", [](float s) { return std::make_unique<ConfirmationDialog>(s, s, "confirm_delete_fp.png"); }},
      {"custom confirmation", [](float s) { return std::make_unique<CustomConfirmDialog>(s, s, "Title", "Text"); }},
      {"overwrite question",
       [](float s) {
         auto dialog = std::make_unique<CustomConfirmDialog>(s, s, "Confirm Save As", "Text");
         dialog->makeCancelTheDefault();
         return dialog;
       }},
      {"change password", [](float s) { return std::make_unique<ChangePasswordDialog>(s, s); }},
      {"change password, Continue on",
       [](float s) {
         auto dialog = std::make_unique<ChangePasswordDialog>(s, s);
         // An old password and a matching new one and confirmation, then check(), give the state
         // the table names "Continue on".
         dialog->oldField->value("0000");
         dialog->newField->value("12345678");
         dialog->confirmField->value("12345678");
         dialog->check();
         return dialog;
       }},
      {"verification", [](float s) { return std::make_unique<VerificationDialog>(s, s, "verification.png"); }},
      {"import", [](float s) { return std::make_unique<ImportDialog>(s, s); }},
      {"import, Import on",
       [](float s) {
         auto dialog = std::make_unique<ImportDialog>(s, s);
         dialog->chooseFile("/home/user/signing.cer");
         return dialog;
       }},
      {"settings", [](float s) { return std::make_unique<SettingsDialog>(s, s, TokenInfo{}); }},
      {"print", [](float s) { return std::make_unique<PrintDialog>(s, s, std::vector<std::string>{"Office"}, ""); }},
      {"single sign-on", [](float s) { return std::make_unique<SSOConfirmDialog>(s, s); }},
      {"single sign-on, Confirm on",
       [](float s) {
         auto dialog = std::make_unique<SSOConfirmDialog>(s, s);
         // Ticking the checkbox gives the state named "Confirm on".
         dialog->toggleCheckbox();
         return dialog;
       }},
      {"update available",
       [](float s) { return std::make_unique<UpdateCheckDialog>("update_required.png", true, "1.0", "1.1", s, s); }},
      {"up to date", [](float s) { return std::make_unique<UpdateCheckDialog>("upto_date.png", false, "", "", s, s); }},
      {"view keys", [](float s) { return std::make_unique<ViewKeysDialog>(s, s, sampleKeyPair(), true); }},
      {"fingerprints",
       [](float s) {
         auto fingers = std::make_shared<manager_tests::FixedFingerprints>(
             "VKPICTURES", 10, std::vector<std::string>{"Right thumb", "Left index"});
         return std::make_unique<FingerPrintManagementDialog>("VKPICTURES", s, s, fingers);
       }},
  };
  return table;
}

// Searches depth first through nested groups, so buttons inside inner groups are found too.
void collectPictureButtons(Fl_Group* group, std::vector<FLHoverButton*>& found) {
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget* child = group->child(i);
    if (auto* button = dynamic_cast<FLHoverButton*>(child)) found.push_back(button);
    if (Fl_Group* inner = child->as_group()) collectPictureButtons(inner, found);
  }
}

class DialogPictures : public testing::TestWithParam<float> {
 protected:
  // The images folder must be set before any dialog is built, because the buttons load their
  // pictures from it.
  void SetUp() override { setImagesFolder(imagesDir()); }
  void TearDown() override { setUiScale(1.0f); }
};

// The button's picture is drawn at its size, reduced (never enlarged) from the file it comes from,
// at the picture's own aspect: the box is the picture at the dialog's scale.
void expectPictureFillsButton(const std::string& dialog, FLHoverButton* button) {
  SCOPED_TRACE(dialog + ": " + button->imageName());
  Fl_Image* drawn = button->image();
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->w(), button->w());
  EXPECT_EQ(drawn->h(), button->h());
  // picture is the named file; source is the file the cache chooses for the button's box, and a
  // source no smaller than the button proves the picture was never enlarged.
  std::string path = imagesFolder() + button->imageName();
  Fl_PNG_Image* picture = ImageCache::instance().get(path);
  Fl_PNG_Image* source = ImageCache::instance().get(ImageCache::instance().sourcePath(path, button->w(), button->h()));
  ASSERT_NE(picture, nullptr);
  ASSERT_NE(source, nullptr);
  EXPECT_LE(button->w(), source->w());
  EXPECT_LE(button->h(), source->h());
  // The box must be a scaled copy of the named picture's size, which rules out bands beside it.
  EXPECT_TRUE(isScaledCopySize(picture->w(), picture->h(), button->w(), button->h()))
      << button->w() << "x" << button->h() << " from " << picture->w() << "x" << picture->h();
}

TEST_P(DialogPictures, EveryPictureFillsItsButtonWithoutEnlarging) {
  float scale = GetParam();
  for (const auto& [name, make] : dialogs()) {
    std::unique_ptr<FLDialog> dialog = make(scale);
    std::vector<FLHoverButton*> buttons;
    collectPictureButtons(dialog.get(), buttons);
    // Without this, a dialog with no picture buttons would pass both tests vacuously.
    ASSERT_FALSE(buttons.empty()) << name;
    for (FLHoverButton* button : buttons) expectPictureFillsButton(name, button);
  }
}

// The tray asks its question at 1.5: its buttons come from the pictures' sharper twins.
TEST(DialogPicturesLarger, TheTraysQuestionIsReducedFromTheSharperPictures) {
  setImagesFolder(imagesDir());
  CustomConfirmDialog dialog(1.5f, 1.5f, "Password Change Required", "Text");
  for (FLHoverButton* button : {dialog.cancelButton, dialog.yesButton}) {
    expectPictureFillsButton("tray question", button);
    std::string path = imagesFolder() + button->imageName();
    // At 1.5 the cache must choose a file other than the named one, and the twins are the @2x
    // files checked below.
    EXPECT_NE(ImageCache::instance().sourcePath(path, button->w(), button->h()), path) << button->imageName();
  }
  EXPECT_EQ(dialog.cancelButton->w(), dialog.yesButton->w());
  EXPECT_EQ(dialog.cancelButton->h(), dialog.yesButton->h());
}

TEST_P(DialogPictures, ButtonsSideBySideHaveOneSize) {
  float scale = GetParam();
  int pairs = 0;
  for (const auto& [name, make] : dialogs()) {
    std::unique_ptr<FLDialog> dialog = make(scale);
    std::vector<FLHoverButton*> buttons;
    collectPictureButtons(dialog.get(), buttons);
    for (size_t i = 0; i < buttons.size(); ++i)
      for (size_t j = i + 1; j < buttons.size(); ++j) {
        // Only buttons on the same row are compared; the overlap check is written both ways, so
        // the order in which the pair was found doesn't matter.
        if (buttons[i]->y() != buttons[j]->y()) continue;
        ++pairs;
        SCOPED_TRACE(name + ": " + buttons[i]->imageName() + " beside " + buttons[j]->imageName());
        EXPECT_EQ(buttons[i]->w(), buttons[j]->w());
        EXPECT_EQ(buttons[i]->h(), buttons[j]->h());
        // Neither covers the other.
        EXPECT_TRUE(buttons[i]->x() + buttons[i]->w() <= buttons[j]->x() ||
                    buttons[j]->x() + buttons[j]->w() <= buttons[i]->x());
      }
  }
  // At least ten same-row pairs must be found at each scale, so the test cannot pass by finding no
  // rows at all.
  EXPECT_GE(pairs, 10);  // every dialog with Cancel beside an accepting button
}

// Each parameterised test runs once at scale 1.0 and once at 0.864.
INSTANTIATE_TEST_SUITE_P(Scales, DialogPictures, testing::Values(1.0f, 0.864f));

// The colour a button's picture shows left of its label, where its fill is.
std::vector<unsigned char> fillOf(const FLHoverButton* button) {
  Fl_PNG_Image* picture = ImageCache::instance().get(imagesFolder() + button->imageName());
  // Pictures with fewer than three channels give an empty vector; since two empty vectors compare
  // equal, the check of Yes's fill asserts it is not empty first.
  if (!picture || picture->d() < 3) return {};
  // One pixel sampled a twelfth of the way in and halfway down the unscaled file.
  const int x = picture->w() / 12, y = picture->h() / 2;
  // A line length of 0 means rows are packed, so a row is width × depth bytes.
  const int line = picture->ld() ? picture->ld() : picture->w() * picture->d();
  const auto* pixel = reinterpret_cast<const unsigned char*>(picture->data()[0]) + y * line + x * picture->d();
  return {pixel[0], pixel[1], pixel[2]};
}

// The question before a file is replaced has Cancel for its default, and draws Cancel as the
// default: the ring is on Cancel alone, and Yes has Cancel's plain fill, not the green one an
// accepting Yes has beside Cancel.
TEST(DialogPicturesLook, AQuestionWhoseDefaultIsCancelDrawsCancelAsTheDefault) {
  setImagesFolder(imagesDir());
  CustomConfirmDialog accepting(1.0f, 1.0f, "Password Change Required", "Text");
  EXPECT_EQ(accepting.defaultButton(), accepting.yesButton);
  EXPECT_TRUE(accepting.yesButton->highlighted);
  // An accepting Yes is drawn with a fill different from Cancel's.
  EXPECT_NE(fillOf(accepting.yesButton), fillOf(accepting.cancelButton));
  CustomConfirmDialog replacing(1.0f, 1.0f, "Confirm Save As", "Text");
  replacing.makeCancelTheDefault();
  EXPECT_EQ(replacing.defaultButton(), replacing.cancelButton);
  EXPECT_TRUE(replacing.cancelButton->highlighted);
  EXPECT_FALSE(replacing.yesButton->highlighted);
  ASSERT_FALSE(fillOf(replacing.yesButton).empty());
  EXPECT_EQ(fillOf(replacing.yesButton), fillOf(replacing.cancelButton));
}

// A button's hover and state pictures replace its picture in the same box.
TEST(DialogPictureFiles, HoverAndStatePicturesHaveTheirButtonsSize) {
  // Pairs that must have the same pixel size: a button and its hover or disabled variant, and
  // Cancel with each button that can sit beside it.
  const std::pair<const char*, const char*> same[] = {
      {"ok.png", "hover_ok.png"},           {"cancel.png", "hover_cancel.png"},
      {"yes.png", "hover_yes.png"},         {"yes_green.png", "hover_yes_green.png"},
      {"yes_plain.png", "hover_yes_plain.png"}, {"cancel.png", "yes_plain.png"},
      {"continue.png", "hover_continue.png"}, {"continue.png", "continue_disabled.png"},
      {"import.png", "hover_import.png"},   {"import.png", "import_disabled.png"},
      {"confirm.png", "hover_confirm.png"}, {"confirm.png", "confirm_disabled.png"},
      {"cancel.png", "yes.png"},            {"cancel.png", "yes_green.png"},
      {"cancel.png", "continue.png"},       {"cancel.png", "import.png"},
      {"cancel.png", "confirm.png"},        {"cancel.png", "ok.png"},
      {"close_button.png", "hover_close_button.png"}, {"enroll_fp.png", "disabled_enroll_fp.png"},
      {"enroll_fp.png", "gray_enroll_fp.png"},
  };
  // And each dialog button's sharper twin is exactly twice its size.
  const char* const twins[] = {"ok", "cancel", "yes", "yes_green", "continue", "continue_disabled", "import",
                               "import_disabled", "confirm", "confirm_disabled", "close_button", "hover_ok",
                               "hover_cancel", "hover_yes", "hover_yes_green", "hover_continue", "hover_import",
                               "hover_confirm", "hover_close_button", "yes_plain", "hover_yes_plain"};
  for (const char* stem : twins) {
    Fl_PNG_Image* picture = ImageCache::instance().get(imagesDir() + stem + ".png");
    Fl_PNG_Image* twin = ImageCache::instance().get(imagesDir() + stem + "@2x.png");
    ASSERT_NE(picture, nullptr) << stem;
    ASSERT_NE(twin, nullptr) << stem;
    // Each @2x twin must be exactly twice its picture in both directions.
    EXPECT_EQ(twin->w(), 2 * picture->w()) << stem;
    EXPECT_EQ(twin->h(), 2 * picture->h()) << stem;
  }
  for (const auto& [first, second] : same) {
    Fl_PNG_Image* a = ImageCache::instance().get(imagesDir() + first);
    Fl_PNG_Image* b = ImageCache::instance().get(imagesDir() + second);
    ASSERT_NE(a, nullptr) << first;
    ASSERT_NE(b, nullptr) << second;
    EXPECT_EQ(a->w(), b->w()) << first << " " << second;
    EXPECT_EQ(a->h(), b->h()) << first << " " << second;
  }
}

}  // namespace
