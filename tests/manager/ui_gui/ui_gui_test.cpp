// The kit on a real X server (a private Xvfb, no window manager, no compositor): what the
// desktop sees of shapes, overlays and modal dialogs, and the widgets under xdotool's pointer.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros (None, Bool) clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manager/ui/EditableLabel.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PillToggle.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/ProcessingDialog.h"
#include "manager/ui/RevealButton.h"
#include "platform/tray/ShellWindows.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/FltkPump.h"
#include "tests/manager/harness/InProcessDisplay.h"

using namespace manager::ui;
using gui_harness::runOn;

namespace {

// Each test's Xvfb is shared by the whole suite: it is started once here and stopped once in
// TearDownTestSuite, and every test skips itself in SetUp when the start failed.
class UiGuiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On a failed start the images folder is never set, but no test runs, because available() then
    // reports false for each test.
    if (!gui_harness::InProcessDisplay::start("1024x768x24")) return;
    const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
    setImagesFolder(dir ? dir : "manager/images");
  }
  static void TearDownTestSuite() { gui_harness::InProcessDisplay::stop(); }
  void SetUp() override {
    if (!gui_harness::InProcessDisplay::available()) GTEST_SKIP() << "Xvfb not available";
  }

  // Runs FLTK until the predicate holds or 5 s pass.
  static bool pumpUntil(const std::function<bool()>& done, double seconds = 5) {
    return gui_harness::pumpUntil(done, seconds);
  }
  // Flushing and syncing first puts every queued drawing on the server; the 300 ms of event
  // handling lets exposes, shape changes and timers run; the second sync makes the pixels read
  // afterwards show their result.
  static void settle() {
    Fl::flush();
    XSync(fl_display, False);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) Fl::wait(0.02);
    XSync(fl_display, False);
  }
  // Runs xdotool commands one after the other while FLTK keeps handling events.
  static void xdotool(const std::vector<std::vector<std::string>>& commands) {
    // The commands run on a worker thread so the main thread keeps handling FLTK events while
    // xdotool moves the pointer or types. Without that, no motion, click or key would reach a
    // widget until every command had finished.
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      for (const auto& command : commands) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), command.begin(), command.end());
        runOn(gui_harness::InProcessDisplay::display(), argv);
        // The 60 ms gap lets FLTK handle each command's events before the next command sends its
        // own.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
      finished = true;
    });
    // Pumping stops when the worker finishes or after 20 s; join still waits for the worker either
    // way.
    pumpUntil([&] { return finished.load(); }, 20);
    worker.join();
    settle();
  }
  // Reads one pixel of the root window, so what is seen is whatever the desktop shows there, from
  // any window.
  static unsigned rootPixel(int x, int y) {
    XImage* image = XGetImage(fl_display, RootWindow(fl_display, fl_screen), x, y, 1, 1, AllPlanes, ZPixmap);
    // 0xFFFFFFFF can never equal a pixel masked to 24 bits, so a failed read fails any comparison
    // with a colour.
    if (!image) return 0xFFFFFFFF;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<unsigned>(pixel & 0xFFFFFF);
  }
  static std::string at(int v) { return std::to_string(v); }
};

// The corner pixel is read before the dialog exists, so after showing, an equal value proves the
// shape leaves the corner uncovered.
TEST_F(UiGuiTest, BackgroundShapesTheWindowAndCornersShowTheRoot) {
  unsigned cornerBefore = rootPixel(200, 150), centreBefore = rootPixel(200 + 225, 150 + 160);
  ConfirmationDialog dialog(1.0f, 1.0f, "confirm_delete_certificate.png");
  dialog.position(200, 150);
  dialog.show();
  settle();
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(fl_display, fl_xid(&dialog), ShapeBounding, &count, &ordering);
  ASSERT_NE(rects, nullptr);
  EXPECT_GT(count, 2);  // rounded corners need several rectangles
  bool cornerInside = false;
  // A rectangle starting at or before the window's origin with a nonzero size would cover the
  // top-left corner pixel.
  for (int i = 0; i < count; ++i)
    if (rects[i].x <= 0 && rects[i].y <= 0 && rects[i].width > 0 && rects[i].height > 0) cornerInside = true;
  XFree(rects);
  EXPECT_FALSE(cornerInside);
  EXPECT_EQ(rootPixel(200, 150), cornerBefore);            // the corner shows the root
  EXPECT_EQ(rootPixel(200 + 225, 150 + 160), 0xFFFFFFu);  // the card is white
  (void)centreBefore;
  dialog.hide();
}

TEST_F(UiGuiTest, OverlayDimsTheWindowBelow) {
  Fl_Double_Window below(400, 300);
  below.border(0);
  below.color(fl_rgb_color(0x30, 0x80, 0xC0));
  below.end();
  below.position(50, 60);
  below.show();
  settle();
  // The point (60,70) lies inside the window placed at (50,60), so before the overlay it must show
  // the window's own blue.
  ASSERT_EQ(rootPixel(60, 70), 0x3080C0u);
  ProcessingDialog overlay("Please wait...", &below);
  overlay.show();
  settle();
  // The overlay takes the position and width of the window it covers.
  EXPECT_EQ(overlay.x(), 50);
  EXPECT_EQ(overlay.w(), 400);
  EXPECT_TRUE(overlay.usesSnapshot());
  EXPECT_TRUE(overlay.spinnerRunning());
  unsigned seen = rootPixel(60, 70);
  const unsigned below3[3] = {0x30, 0x80, 0xC0};
  for (int c = 0; c < 3; ++c) {
    int expect = blendOverlayChannel(static_cast<unsigned char>(below3[c]), 0x1E, kOverlayAlpha);
    // For c = 0, 1, 2 the shift is 16, 8, 0, picking red, green, then blue out of the 0xRRGGBB
    // pixel. Each channel may differ from the computed blend by 2 to allow for rounding.
    int got = static_cast<int>((seen >> (16 - 8 * c)) & 0xFF);
    EXPECT_NEAR(got, expect, 2) << "channel " << c;
  }
  // A second overlay replaces the first; hiding twice does no harm.
  ProcessingDialog second("Still working...", &below);
  second.show();
  settle();
  EXPECT_FALSE(overlay.shown());
  EXPECT_EQ(ProcessingDialog::current(), &second);
  second.hide();
  second.hide();
  below.hide();
}

TEST_F(UiGuiTest, OverlaysKeepOneDimLevelWhateverTheirSequence) {
  // White under the overlay colour at its alpha, every channel: 0x57.
  auto dimmedWhite = [](unsigned seen) {
    for (int shift = 0; shift <= 16; shift += 8)
      if (std::abs(static_cast<int>((seen >> shift) & 0xFF) - 0x57) > 2) return false;
    return true;
  };
  Fl_Double_Window below(400, 300);
  below.border(0);
  below.color(FL_WHITE);
  below.end();
  below.position(50, 60);
  below.show();
  // The window's white must reach the root before the overlay shows, or the dimming check could
  // pass against a stale pixel.
  ASSERT_TRUE(pumpUntil([&] { return rootPixel(60, 70) == 0xFFFFFFu; }));

  // As the window does it: one overlay goes and the next comes at once, before the window redrew.
  auto fetching = std::make_unique<ProcessingDialog>("Fetching finger details, please wait...", &below);
  fetching->show();
  ASSERT_TRUE(pumpUntil([&] { return dimmedWhite(rootPixel(60, 70)); }));
  fetching->hide();
  fetching.reset();
  ProcessingDialog waiting("Please wait...", &below);
  waiting.show();
  ASSERT_TRUE(pumpUntil([&] { return dimmedWhite(rootPixel(60, 70)); })) << std::hex << rootPixel(60, 70);

  // A modal dialog over the window shows its own overlay: the window below stays dimmed.
  Fl_Double_Window dialog(200, 100);
  dialog.border(0);
  dialog.color(fl_rgb_color(0x30, 0x80, 0xC0));
  dialog.end();
  dialog.position(200, 200);
  dialog.show();
  ProcessingDialog dialogOverlay("Please wait...", &dialog);
  dialogOverlay.show();
  unsigned dimmedBlue = 0;
  // Each pass shifts the result left by 8 and ORs in the next channel, so red ends in the top byte
  // and blue in the bottom one, matching the 0xRRGGBB pixel read from the root.
  for (int c = 0; c < 3; ++c)
    dimmedBlue = dimmedBlue << 8 | blendOverlayChannel(static_cast<unsigned char>((0x3080C0 >> (16 - 8 * c)) & 0xFF),
                                                       0x1E, kOverlayAlpha);
  // The point (205,205) lies inside the dialog placed at (200,200), so it must show the dialog's
  // blue dimmed by the dialog's own overlay.
  ASSERT_TRUE(pumpUntil([&] { return dialogOverlay.shown() && rootPixel(205, 205) == dimmedBlue; }))
      << std::hex << rootPixel(205, 205);
  EXPECT_TRUE(waiting.shown());
  EXPECT_EQ(ProcessingDialog::current(), &dialogOverlay);
  // The first overlay, still shown, keeps the white window dimmed once, not twice, beneath the
  // second overlay.
  EXPECT_TRUE(dimmedWhite(rootPixel(60, 70))) << std::hex << rootPixel(60, 70);
  dialogOverlay.hide();
  dialog.hide();
  waiting.hide();
  below.hide();
}

TEST_F(UiGuiTest, OverlayIsRenewedWhenTheWindowBelowRedraws) {
  FLDialog below(400, 300, 1.0f, 1.0f, "background.png", "RenewalBelow");
  // The patch spans x 20 to 120 and y 250 to 290, so the point 70,270 inside the window lies on
  // it, while 200,20 lies off it.
  auto* patch = new Fl_Box(20, 250, 100, 40);  // clear of the message and the spinner
  patch->box(FL_FLAT_BOX);
  patch->color(fl_rgb_color(0x30, 0x80, 0xC0));
  below.end();
  below.position(50, 60);
  below.show();
  settle();
  ProcessingDialog overlay("Please wait...", &below);
  overlay.show();
  settle();
  auto expectDimmed = [](unsigned seen, unsigned colour) {
    for (int c = 0; c < 3; ++c) {
      int expect = blendOverlayChannel(static_cast<unsigned char>(colour >> (16 - 8 * c)), 0x1E, kOverlayAlpha);
      EXPECT_NEAR(static_cast<int>((seen >> (16 - 8 * c)) & 0xFF), expect, 2) << "channel " << c;
    }
  };
  expectDimmed(rootPixel(50 + 70, 60 + 270), 0x3080C0);
  unsigned unchanged = rootPixel(50 + 200, 60 + 20);
  // No renewal is counted when the overlay first shows; only a later redraw of the window below
  // counts.
  EXPECT_EQ(overlay.snapshotRenewals(), 0);
  // The window below changes while it is covered: the overlay shows the change, dimmed.
  patch->color(FL_WHITE);
  patch->redraw();
  settle();
  EXPECT_EQ(overlay.snapshotRenewals(), 1);
  expectDimmed(rootPixel(50 + 70, 60 + 270), 0xFFFFFF);
  EXPECT_EQ(rootPixel(50 + 200, 60 + 20), unchanged);
  settle();
  EXPECT_EQ(overlay.snapshotRenewals(), 1);  // nothing changed since: no more pictures
  overlay.hide();
  below.hide();
}

TEST_F(UiGuiTest, ModalDialogIsCentredOverItsOwnerAndCannotBeDragged) {
  Fl_Double_Window owner(600, 400);
  owner.border(0);
  owner.end();
  owner.position(100, 120);
  owner.show();
  settle();
  ConfirmationDialog dialog(1.0f, 1.0f, "confirm_delete_keypair.png");
  struct Seen {
    int x = 0, y = 0, xAfterDrag = 0, yAfterDrag = 0;
    bool draggable = true;
  } seen;
  struct Context {
    ConfirmationDialog* dialog;
    Seen* seen;
  } context{&dialog, &seen};
  // The timeout fires about 0.3 s into showModal's loop. It records where the dialog was placed,
  // tries to drag it with the pointer, then sets the result to 1 and hides the dialog, which ends
  // showModal with 1.
  Fl::add_timeout(0.3, [](void* data) {
    auto* c = static_cast<Context*>(data);
    c->seen->x = c->dialog->x();
    c->seen->y = c->dialog->y();
    c->seen->draggable = c->dialog->draggable();
    std::vector<std::vector<std::string>> drag = {
        {"mousemove", at(c->dialog->x() + 40), at(c->dialog->y() + 20)}, {"mousedown", "1"},
        {"mousemove", at(c->dialog->x() + 140), at(c->dialog->y() + 90)}, {"mouseup", "1"}};
    // xdotool pumps FLTK while it runs, so the drag's events are handled inside the modal loop.
    xdotool(drag);
    c->seen->xAfterDrag = c->dialog->x();
    c->seen->yAfterDrag = c->dialog->y();
    c->dialog->setResult(1);
    c->dialog->hide();
  }, &context);
  EXPECT_EQ(dialog.showModal(), 1);
  // Centred on the owner: x = 100 + (600 - 450) / 2 = 175 and y = 120 + (400 - 325) / 2 = 157,
  // integer division dropping the half pixel.
  EXPECT_EQ(seen.x, 100 + (600 - 450) / 2);
  EXPECT_EQ(seen.y, 120 + (400 - 325) / 2);
  EXPECT_FALSE(seen.draggable);
  EXPECT_EQ(seen.xAfterDrag, seen.x);
  EXPECT_EQ(seen.yAfterDrag, seen.y);
  owner.hide();
}

TEST_F(UiGuiTest, ModalDialogIgnoresTheTraysOwnWindowsWhenPlaced) {
  Fl_Double_Window tray(40, 40);
  tray.border(0);
  tray.end();
  tray.position(10, 10);
  // Marked as one of the tray's own windows, the small window at (10,10) must not be taken as an
  // owner to centre over.
  platform::tray::markShellWindow(&tray);
  tray.show();
  settle();
  ConfirmationDialog dialog(1.0f, 1.0f, "confirm_delete_keypair.png");
  struct Seen {
    int x = 0, y = 0;
  } seen;
  struct Context {
    ConfirmationDialog* dialog;
    Seen* seen;
  } context{&dialog, &seen};
  Fl::add_timeout(0.3, [](void* data) {
    auto* c = static_cast<Context*>(data);
    c->seen->x = c->dialog->x();
    c->seen->y = c->dialog->y();
    c->dialog->setResult(1);
    c->dialog->hide();
  }, &context);
  EXPECT_EQ(dialog.showModal(), 1);
  int ax = 0, ay = 0, aw = 0, ah = 0;
  Fl::screen_work_area(ax, ay, aw, ah, 0);
  // With no other window to centre over, the dialog is centred in screen 0's work area.
  EXPECT_EQ(seen.x, ax + (aw - 450) / 2);
  EXPECT_EQ(seen.y, ay + (ah - 325) / 2);
  tray.hide();
  platform::tray::unmarkShellWindow(&tray);
}

TEST_F(UiGuiTest, NonModalDialogIsDraggedByItsBackground) {
  CustomConfirmDialog dialog(1.0f, 1.0f, "Title", "Message");
  dialog.position(100, 100);
  dialog.show();
  settle();
  // The pointer goes down on the background at (150,220) and moves by (100,80) in two steps, so
  // the dialog moves from (100,100) to (200,180).
  xdotool({{"mousemove", "150", "220"}, {"mousedown", "1"}, {"mousemove", "200", "260"}, {"mousemove", "250", "300"},
           {"mouseup", "1"}});
  EXPECT_EQ(dialog.x(), 200);
  EXPECT_EQ(dialog.y(), 180);
  dialog.hide();
}

struct Label : FLEditableLabelObserver {
  std::vector<std::string> commits;
  void onLabelChanged(const std::string& text) override { commits.push_back(text); }
};

TEST_F(UiGuiTest, HoverRevealPillAndRename) {
  Fl_Double_Window window(500, 300);
  window.border(0);
  auto* hover = new FLHoverButton(20, 20, 150, 50, "ok.png");
  auto* noHover = new FLHoverButton(200, 20, 150, 40, "yes.png");
  (void)noHover;
  auto* field = makeSecretInput(20, 100, 300, 40, "Password", 13, 1.0f);
  auto reveal = attachRevealButton(field, 20, 100, 300, 40, 1.0f, 1.0f);
  auto* pill = new FLPillToggle(20, 160, 200, 36, "User", "Admin", 13);
  pill->active = true;
  pill->value = 0;
  std::vector<int> asked;
  pill->setCallback([&](int segment) { asked.push_back(segment); });
  Label observer;
  auto* label = new FLEditableLabel(20, 220, 300, 30, "Office Token", 280, &observer, 16);
  window.end();
  window.position(0, 0);
  window.show();
  settle();
  EXPECT_FALSE(hover->showingHover());
  // The point (60,40) lies inside the hover button (20 to 170, 20 to 70); the point (250,35) lies
  // inside the other button, which turns the first one's hover off.
  xdotool({{"mousemove", "60", "40"}});
  EXPECT_TRUE(hover->showingHover());
  xdotool({{"mousemove", "250", "35"}});
  EXPECT_FALSE(hover->showingHover());

  field->value("s3cret");
  int eyeX = reveal->button->x() + reveal->button->w() / 2, eyeY = reveal->button->y() + reveal->button->h() / 2;
  xdotool({{"mousemove", at(eyeX), at(eyeY)}, {"click", "1"}});
  EXPECT_TRUE(reveal->revealed);
  EXPECT_EQ(field->input_type(), FL_NORMAL_INPUT);
  // The field is made read-only after the first click; the second click, at the same place, must
  // mask the text again without clearing read-only.
  field->readonly(1);
  xdotool({{"click", "1"}});
  EXPECT_FALSE(reveal->revealed);
  EXPECT_EQ(field->input_type(), FL_SECRET_INPUT);
  EXPECT_TRUE(field->readonly());

  // At (60,178) is the left segment, already selected (value 0), so clicking it asks for nothing;
  // at (160,178) is the right one, which asks for segment 1.
  xdotool({{"mousemove", "60", "178"}, {"click", "1"}});
  EXPECT_TRUE(asked.empty());  // the selected segment
  xdotool({{"mousemove", "160", "178"}, {"click", "1"}});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], 1);
  EXPECT_EQ(pill->value, 0);  // the owner moves the knob

  label->startEditing();
  settle();
  xdotool({{"type", "Home"}, {"key", "Return"}});
  ASSERT_EQ(observer.commits.size(), 1u);
  EXPECT_EQ(observer.commits[0], "Home");
  label->startEditing();
  settle();
  // Escape still reports a commit, carrying the label's text "Office Token" rather than the typed
  // text.
  xdotool({{"key", "Escape"}});
  ASSERT_EQ(observer.commits.size(), 2u);
  EXPECT_EQ(observer.commits[1], "Office Token");
  label->startEditing();
  // The editor is open again when the window is hidden; no third commit may follow.
  window.hide();  // hidden while editing: no commit
  settle();
  EXPECT_EQ(observer.commits.size(), 2u);
  label->setText("A very long token name that cannot fit in the label at all");
  EXPECT_NE(label->display()->tooltip(), nullptr);
  // Text too long for the label gets a tooltip, and the display keeps the 280 pixel maximum width
  // given to the constructor.
  EXPECT_EQ(label->display()->w(), 280);
  label->setText("me@home");
  // FLTK reads '@' in a label as the start of a symbol, so it is shown doubled to appear
  // literally; text that fits has no tooltip.
  EXPECT_STREQ(label->display()->label(), "me@@home");
  EXPECT_EQ(label->display()->tooltip(), nullptr);
}

}  // namespace
