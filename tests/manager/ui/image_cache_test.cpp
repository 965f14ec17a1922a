// The image cache: decoding once, scaled copies and their sizes, and the pictures the program
// names.
#include <FL/Fl_Image.H>
#include <FL/Fl_PNG_Image.H>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "manager/ui/DialogParts.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"

using manager::ui::fitSize;
using manager::ui::ImageCache;

namespace {

// Ends in a slash so picture names can be appended directly. It uses the same variable and
// fallback as the dialog fixture.
std::string imagesDir() {
  const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
  return dir ? std::string(dir) + "/" : std::string("manager/images/");
}

// Picture size, the box it must fit, whether to keep aspect, and the box size expected after
// fitSize narrows it in place.
struct FitCase {
  int imageW, imageH, w, h;
  bool keepAspect;
  int expectW, expectH;
};

class FitSizeTest : public testing::TestWithParam<FitCase> {};

TEST_P(FitSizeTest, GivesThePartsSize) {
  FitCase c = GetParam();
  int w = c.w, h = c.h;
  fitSize(c.imageW, c.imageH, c.keepAspect, w, h);
  EXPECT_EQ(w, c.expectW);
  EXPECT_EQ(h, c.expectH);
}

// Keeping aspect shrinks one side of the box to the picture's ratio. 300 × 100 into 100 × 50:
// width limits, 100/3 truncates to 33. 150 × 50 into 170 × 40: height limits, 40·3 = 120. A
// zero-width picture, or keepAspect false, leaves the box as given.
INSTANTIATE_TEST_SUITE_P(Table, FitSizeTest,
                         testing::Values(FitCase{200, 100, 50, 50, true, 50, 25},
                                         FitCase{100, 200, 50, 50, true, 25, 50},
                                         FitCase{200, 100, 50, 50, false, 50, 50},
                                         FitCase{300, 300, 18, 18, true, 18, 18},
                                         FitCase{300, 100, 100, 50, true, 100, 33},
                                         FitCase{0, 100, 40, 30, true, 40, 30},
                                         // A box that is the picture at one scale is filled: 132 × 38
                                         // at 0.864 (114 × 32) would otherwise lose 3 pixels.
                                         FitCase{132, 38, 114, 32, true, 114, 32},
                                         FitCase{150, 50, 129, 43, true, 129, 43},
                                         FitCase{150, 50, 170, 40, true, 120, 40}));

// A second request for the same path returns the same decoded object. The picture is decoded once
// and stays the cache's to own.
TEST(ImageCacheTest, SecondGetReturnsTheSameImage) {
  std::string path = imagesDir() + "ok.png";
  Fl_PNG_Image* first = ImageCache::instance().get(path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ImageCache::instance().get(path), first);
}

// A missing file and a file that is not a PNG both give null rather than a broken picture. The
// scaled path also gives null.
TEST(ImageCacheTest, MissingOrBrokenFileGivesNull) {
  EXPECT_EQ(ImageCache::instance().get(imagesDir() + "no_such_picture.png"), nullptr);
  EXPECT_EQ(ImageCache::instance().get(imagesDir() + "generate.py"), nullptr);
  EXPECT_EQ(ImageCache::instance().getScaled(imagesDir() + "no_such_picture.png", 10, 10, true), nullptr);
}

// sourcePath keeps the plain file for sizes it can reach by shrinking (150 × 50, 129 × 43). It
// switches to the "@2x" twin for 225 × 75. Where no twin exists, the plain path is returned even
// when enlarging. Scaled copies are the caller's to free, hence the unique_ptr.
TEST(ImageCacheTest, LargerCopiesComeFromTheSharperTwin) {
  ImageCache& cache = ImageCache::instance();
  std::string ok = imagesDir() + "ok.png";
  EXPECT_EQ(cache.sourcePath(ok, 150, 50), ok);
  EXPECT_EQ(cache.sourcePath(ok, 129, 43), ok);
  EXPECT_EQ(cache.sourcePath(ok, 225, 75), imagesDir() + "ok@2x.png");
  std::string noTwin = imagesDir() + "delete_all_fp.png";
  EXPECT_EQ(cache.sourcePath(noTwin, 200, 100), noTwin);  // enlarged: no sharper picture to take
  std::unique_ptr<Fl_Image> copy(cache.getScaled(ok, 225, 75, true));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->w(), 225);
  EXPECT_EQ(copy->h(), 75);
}

// The 140 × 40 picture fitted into 70 × 70 keeps its 7:2 ratio, giving 70 × 20. The copy is a new
// object, not the cached original.
TEST(ImageCacheTest, ScaledCopyIsTheCallersAtTheFittedSize) {
  std::unique_ptr<Fl_Image> copy(ImageCache::instance().getScaled(imagesDir() + "toggle_on.png", 70, 70, true));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->w(), 70);
  EXPECT_EQ(copy->h(), 20);  // 140 × 40 kept in aspect
  EXPECT_NE(static_cast<void*>(copy.get()), static_cast<void*>(ImageCache::instance().get(imagesDir() + "toggle_on.png")));
}

// Every picture the kit, the dialogs and the window load by name.
const char* const kNamedPictures[] = {
    "message_success.png", "message_info.png", "message_error.png", "ok.png", "cancel.png", "yes.png",
    "yes_green.png", "custom_confirmation_dialog.png", "eye_open.png", "eye_closed.png",
    "change_password_dialog.png", "import_dialog.png", "continue.png", "continue_disabled.png", "import.png",
    "import_disabled.png", "settings_dialog.png", "sso_confirm_dialog.png", "view_key.png", "toggle_on.png",
    "toggle_off.png", "checkbox.png", "checkbox_checked.png", "close_button.png", "confirm.png",
    "confirm_disabled.png", "fp_management_dialog.png", "fp_icon.png", "fp_storage_full.png", "delete_all_fp.png",
    "delete.png", "enroll_fp.png", "disabled_enroll_fp.png", "gray_enroll_fp.png", "confirm_delete_all_fp.png",
    "confirm_delete_fp.png", "verification.png", "background.png", "nodevice.png", "upto_date.png",
    "update_required.png", "fp_verify_dialog.png", "confirm_delete_certificate.png", "confirm_delete_keypair.png",
    "confirm_init_token.png", "confirm_zeroize_token.png", "change_password.png", "close.png", "edit.png",
    "fp_management.png", "import_certificate.png", "initialize_key.png", "login_admin.png", "login_user.png",
    "login_user_disabled.png", "logout.png", "minimize.png", "print_certificate.png", "refresh.png", "settings.png",
    "update_software.png", "zeroize_key.png", "VK-2000_device.png", "VK-3300_device.png", "VK-4900_device.png",
    "device_sensor.png", "device_plain.png",
    "app_icon.png", "1_fp.png", "2_fp.png", "3_fp.png", "4_fp.png", "5_fp.png", "6_fp.png", "7_fp.png", "8_fp.png",
    "9_fp.png"};

// Buttons that react to the pointer come with their hover picture.
const char* const kHoverButtons[] = {"ok.png", "cancel.png", "yes.png", "yes_green.png", "continue.png",
                                     "import.png", "close_button.png", "confirm.png", "delete_all_fp.png",
                                     "delete.png", "enroll_fp.png", "close.png", "minimize.png", "refresh.png"};

// Each hover-reacting button also needs a picture named with a "hover_" prefix.
TEST(ImageCacheTest, EveryNamedPictureExistsAndDecodes) {
  for (const char* name : kNamedPictures)
    EXPECT_NE(ImageCache::instance().get(imagesDir() + name), nullptr) << name;
  for (const char* name : kHoverButtons)
    EXPECT_NE(ImageCache::instance().get(imagesDir() + "hover_" + name), nullptr) << name;
}

// Where the window and its dialogs show a picture: its name and the place's design size. `ownSize`:
// the picture is drawn for that place, so that it fills it instead of sitting small inside it.
struct Place {
  // Picture name, the place's design width and height, and whether the picture's own ratio must
  // match the place.
  const char* picture;
  int w, h;
  bool ownSize;
};
// Each place where a picture is shown, with its design size.
const Place kPlaces[] = {
    {"login_user.png", 268, 50, true},        {"login_admin.png", 268, 50, true},
    {"login_user_disabled.png", 268, 50, true}, {"logout.png", 268, 50, true},
    {"change_password.png", 268, 50, true},   {"import_certificate.png", 268, 50, true},
    {"fp_management.png", 268, 50, true},     {"initialize_key.png", 268, 50, true},
    {"zeroize_key.png", 268, 50, true},       {"update_software.png", 268, 50, true},
    {"print_certificate.png", 52, 52, true},  {"settings.png", 30, 30, true},
    {"refresh.png", 30, 30, true},            {"close.png", 30, 30, true},
    {"minimize.png", 30, 30, true},           {"edit.png", 24, 24, true},
    {"delete.png", 40, 40, true},             {"ok.png", 150, 50, true},
    {"yes.png", 150, 50, true},               {"yes_green.png", 150, 50, true},
    {"continue.png", 150, 50, true},          {"import.png", 150, 50, true},
    {"close_button.png", 132, 38, true},      {"confirm.png", 150, 50, true},
    {"delete_all_fp.png", 84, 42, true},      {"enroll_fp.png", 130, 32, true},
    {"VK-3300_device.png", 200, 230, true},   {"device_sensor.png", 200, 230, true},
    {"nodevice.png", 500, 300, true},         {"fp_icon.png", 62, 62, true},
    {"cancel.png", 150, 50, true},            {"checkbox.png", 26, 26, true},
};

// Ratio in floating point, so close ratios can be compared within a tolerance.
double aspect(int w, int h) { return static_cast<double>(w) / h; }

// The folder is set so FLHoverButton can load pictures by bare name. Each picture drawn for its
// own place must match that place's ratio within 5%. At both scales, the image the button shows
// must keep the picture's ratio within 5% and fit inside the button.
TEST(ImageCacheTest, EveryPictureIsDrawnWithItsOwnAspectAtBothScales) {
  manager::ui::setImagesFolder(imagesDir());
  for (const Place& place : kPlaces) {
    Fl_PNG_Image* picture = ImageCache::instance().get(imagesDir() + place.picture);
    ASSERT_NE(picture, nullptr) << place.picture;
    if (place.ownSize) {
      EXPECT_NEAR(aspect(picture->w(), picture->h()) / aspect(place.w, place.h), 1.0, 0.05)
          << place.picture << " is not drawn for its " << place.w << "x" << place.h << " place";
    }
    for (float scale : {1.0f, 0.864f}) {
      // px turns a design size into pixels at the given scale. 0.864 is the smaller scale checked.
      manager::ui::FLHoverButton button(0, 0, manager::ui::px(place.w, scale), manager::ui::px(place.h, scale),
                                        place.picture);
      Fl_Image* drawn = button.image();
      ASSERT_NE(drawn, nullptr) << place.picture;
      EXPECT_NEAR(aspect(drawn->w(), drawn->h()) / aspect(picture->w(), picture->h()), 1.0, 0.05)
          << place.picture << " in " << button.w() << "x" << button.h();
      EXPECT_TRUE(drawn->w() <= button.w() && drawn->h() <= button.h()) << place.picture;
    }
  }
}

// Depth 4 means the decoded picture has an alpha channel. Without one, the shape mask would be
// empty.
TEST(ImageCacheTest, BackgroundsCarryAlphaForTheShape) {
  for (const char* name : {"message_error.png", "change_password_dialog.png", "view_key.png", "background.png"}) {
    Fl_PNG_Image* image = ImageCache::instance().get(imagesDir() + name);
    ASSERT_NE(image, nullptr) << name;
    EXPECT_EQ(image->d(), 4) << name;
  }
}

}  // namespace
