// What the desktop sees of the program's windows on a private Xvfb: the overlay over a shaped
// dialog leaves the desktop visible outside the dialog's shape, and every window the program makes
// carries a class of its own (the desktop groups windows by it).
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros (None, Bool) clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/CertificateViewerDialog.h"
#include "manager/DisplaySettings.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/ProcessingDialog.h"
#include "tests/manager/harness/InProcessDisplay.h"
#include "tests/manager/support/FixedFingerprints.h"

using namespace manager::ui;

namespace {

constexpr unsigned kDesktop = 0x3080C0;

class LooksGuiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gui_harness::InProcessDisplay::start("1024x768x24")) return;
    const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
    setImagesFolder(dir ? dir : "manager/images");
    applyDisplaySettings();
  }
  static void TearDownTestSuite() { gui_harness::InProcessDisplay::stop(); }
  void SetUp() override {
    if (!gui_harness::InProcessDisplay::available()) GTEST_SKIP() << "Xvfb not available";
  }

  // Runs FLTK until the predicate holds or 10 s pass.
  static bool pumpUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Fl::wait(0.02);
      XSync(fl_display, False);
    }
    return true;
  }
  static unsigned rootPixel(int x, int y) {
    XImage* image = XGetImage(fl_display, RootWindow(fl_display, fl_screen), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<unsigned>(pixel & 0xFFFFFF);
  }
  static std::string windowClass(Fl_Window* window) {
    XClassHint hint{};
    if (!window->shown() || !XGetClassHint(fl_display, fl_xid(window), &hint)) return "";
    std::string name = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
  }
  // A plain window of one colour under everything, standing for the desktop.
  static std::unique_ptr<Fl_Double_Window> showDesktop() {
    auto desktop = std::make_unique<Fl_Double_Window>(0, 0, 1024, 768);
    desktop->border(0);
    desktop->color(static_cast<Fl_Color>(kDesktop << 8));
    desktop->xclass("LooksTestDesktop");
    desktop->end();
    desktop->show();
    pumpUntil([] { return rootPixel(5, 5) == kDesktop; });
    return desktop;
  }
};

struct ShapedCase {
  const char* name;
  std::function<std::unique_ptr<FLDialog>()> make;
};

std::vector<ShapedCase> shapedDialogs() {
  return {
      {"fingerprints",
       [] {
         auto fingers = std::make_shared<manager_tests::FixedFingerprints>("VKLOOKS1", 10,
                                                                            std::vector<std::string>{"Right thumb"});
         return std::make_unique<FingerPrintManagementDialog>("VKLOOKS1", 1.0f, 1.0f, fingers);
       }},
      {"confirmation", [] { return std::make_unique<ConfirmationDialog>(1.0f, 1.0f, "confirm_delete_fp.png"); }},
  };
}

TEST_F(LooksGuiTest, OverlayOverAShapedDialogLeavesItsCornersToTheDesktop) {
  auto desktop = showDesktop();
  ASSERT_EQ(rootPixel(5, 5), kDesktop);
  for (const ShapedCase& c : shapedDialogs()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FLDialog> dialog = c.make();
    const int left = 60, top = 80;
    dialog->position(left, top);
    dialog->show();
    const int centreX = left + dialog->w() / 2, centreY = top + 20;
    ASSERT_TRUE(pumpUntil([&] { return rootPixel(centreX, centreY) == 0xFFFFFFu; }));  // the white card
    ASSERT_EQ(rootPixel(left, top), kDesktop);  // the dialog's own corner is shaped away
    ProcessingDialog overlay("Please wait...", dialog.get());
    overlay.show();
    // The card darkens once the overlay has drawn; its corners stay the desktop's, undimmed.
    ASSERT_TRUE(pumpUntil([&] { return (rootPixel(centreX, centreY) & 0xFF) < 0x80; }));
    for (auto [x, y] : {std::pair{left, top}, std::pair{left + dialog->w() - 1, top},
                        std::pair{left, top + dialog->h() - 1}, std::pair{left + dialog->w() - 1, top + dialog->h() - 1}})
      EXPECT_EQ(rootPixel(x, y), kDesktop) << "corner " << x << "," << y;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(fl_display, fl_xid(&overlay), ShapeBounding, &count, &ordering);
    ASSERT_NE(rects, nullptr);
    bool cornerInside = false;
    for (int i = 0; i < count; ++i)
      if (rects[i].x <= 0 && rects[i].y <= 0 && rects[i].width > 0 && rects[i].height > 0) cornerInside = true;
    XFree(rects);
    EXPECT_FALSE(cornerInside);
    overlay.hide();
    dialog->hide();
  }
  desktop->hide();
}

struct ClassCase {
  const char* expected;
  std::function<Fl_Window*()> show;  // shows the window and returns it
};

TEST_F(LooksGuiTest, EveryWindowCarriesItsOwnClass) {
  // The tray's window comes first, as in the program: FLTK must not hand its class to the others.
  Fl_Double_Window tray(0, 0, 24, 24);
  tray.xclass("VelqorTrayWindow");
  tray.end();
  tray.show();
  ConfirmationDialog dialog(1.0f, 1.0f, "confirm_delete_fp.png");
  std::unique_ptr<ProcessingDialog> overlay;
  manager::CertificateFields fields;
  fields.rows = {{"Subject", "CN=Looks"}};
  fields.fullText = "Certificate:";
  manager::CertificateViewerDialog viewer(fields);
  auto fingers = std::make_shared<manager_tests::FixedFingerprints>("VKLOOKS2", 10, std::vector<std::string>{});
  FingerPrintManagementDialog fingerprints("VKLOOKS2", 1.0f, 1.0f, fingers);
  Fl_Double_Window chooserLike(200, 100);  // a window FLTK makes for the program sets no class
  chooserLike.end();
  const std::vector<ClassCase> cases = {
      {"ConfirmationDialog", [&]() -> Fl_Window* { dialog.show(); return &dialog; }},
      {"ProcessingDialog",
       [&]() -> Fl_Window* {
         overlay = std::make_unique<ProcessingDialog>("Please wait...", &dialog);
         overlay->show();
         return overlay.get();
       }},
      {"CertificateViewerDialog", [&]() -> Fl_Window* { viewer.show(); return &viewer; }},
      {"FingerPrintManagementDialog", [&]() -> Fl_Window* { fingerprints.show(); return &fingerprints; }},
      {"FingerprintStepWindow",
       [&]() -> Fl_Window* {
         fingerprints.stepWindow->show();
         return fingerprints.stepWindow.get();
       }},
      {kProgramWindowClass, [&]() -> Fl_Window* { chooserLike.show(); return &chooserLike; }},
  };
  for (const ClassCase& c : cases) {
    Fl_Window* window = c.show();
    ASSERT_TRUE(pumpUntil([&] { return !windowClass(window).empty(); })) << c.expected;
    EXPECT_EQ(windowClass(window), c.expected);
  }
  EXPECT_EQ(windowClass(&tray), "VelqorTrayWindow");
  for (Fl_Window* window : std::vector<Fl_Window*>{&chooserLike, fingerprints.stepWindow.get(), &fingerprints, &viewer,
                                                   overlay.get(), &dialog, &tray})
    window->hide();
}

}  // namespace
