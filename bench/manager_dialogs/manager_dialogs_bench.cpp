// One run, medians of repeated trials: ChangePasswordDialog and the fingerprint dialog (three
// fingers listed, the enrol panel built) from construction to their first frame on the server,
// each against a bare Fl_Double_Window drawing the same PNG; the overlay over a
// 1000 × 750 window with its dimmed picture against a plain opaque one; one AnimatedGif step.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/ui/AnimatedGif.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/ProcessingDialog.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/manager/support/FixedFingerprints.h"

using namespace manager::ui;
using Clock = std::chrono::steady_clock;

namespace {

// The window is on the server and drawn.
void firstFrame(Fl_Window* window) {
  // Showing maps the window, Fl::flush draws its pending damage and XSync waits until the X server
  // has handled every request, so a timed trial includes the server's work and not just the queued
  // requests.
  window->show();
  Fl::flush();
  XSync(fl_display, False);
}

// Times each of `trials` runs in microseconds and returns the middle of the sorted times, so one
// slow run does not move it; with 30 trials that is index 15, the upper of the two middle values.
// It needs at least one trial.
double medianMicroseconds(int trials, const std::function<void()>& trial) {
  std::vector<double> times;
  for (int i = 0; i < trials; ++i) {
    auto start = Clock::now();
    trial();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // These short waits let FLTK handle the events a trial leaves behind before the next trial
    // starts, outside the timed span.
    for (int k = 0; k < 3; ++k) Fl::wait(0.001);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The baseline a dialog is compared with: a white background and one picture at the origin. The
// window draws the image but does not free it.
class BareWindow : public Fl_Double_Window {
 public:
  // Calling end() closes the window's group, so widgets created afterwards are not added to it.
  BareWindow(int w, int h, Fl_Image* image) : Fl_Double_Window(w, h), image_(image) { end(); }
  void draw() override {
    fl_color(FL_WHITE);
    fl_rectf(0, 0, w(), h());
    image_->draw(0, 0);
  }

 private:
  Fl_Image* image_;
};

}  // namespace

int main() {
  gui_harness::XvfbServer server;
  if (!server.start("1280x800x24")) {
    std::fprintf(stderr, "Xvfb not available\n");
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  fl_open_display();
  setImagesFolder(VELQOR_MANAGER_IMAGES);
  const int trials = 30;

  // Warm the cache: both sides draw an already decoded picture.
  auto versusBare = [&](const char* name, const char* picture, int w, int h, const std::function<void()>& trial) {
    // Decoding the picture into the cache before either timing keeps the decode out of both
    // medians.
    ImageCache::instance().get(imagesFolder() + picture);
    double dialog = medianMicroseconds(trials, trial);
    double bare = medianMicroseconds(trials, [&] {
      // Each trial scales a fresh copy to the window size; the unique_ptr frees that copy, and the
      // cached image stays.
      std::unique_ptr<Fl_Image> copy(ImageCache::instance().get(imagesFolder() + picture)->copy(w, h));
      BareWindow window(w, h, copy.get());
      window.border(0);
      firstFrame(&window);
      window.hide();
    });
    // A ratio above 1 means the dialog takes longer than the bare window.
    std::printf("%s to first frame: %.0f us, bare window with the same PNG: %.0f us, ratio %.2f\n", name, dialog,
                bare, dialog / bare);
  };
  versusBare("ChangePasswordDialog", "change_password_dialog.png", 500, 530, [] {
    ChangePasswordDialog d(1.0f, 1.0f);
    firstFrame(&d);
    d.hide();
  });
  auto fingers = std::make_shared<manager_tests::FixedFingerprints>(
      "VKBENCH", 10, std::vector<std::string>{"Right thumb", "Left index", "Right index"});
  versusBare("FingerPrintManagementDialog", "fp_management_dialog.png", 838, 525, [&] {
    FingerPrintManagementDialog d("VKBENCH", 1.0f, 1.0f, fingers);
    firstFrame(&d);
    d.hide();
  });

  // This window is what the overlay dims. It is shown, then given ten short waits, so it is fully
  // drawn before the overlay trials begin.
  FLDialog below(1000, 750, 1.0f, 1.0f, "background.png", "Below");
  below.end();
  below.position(0, 0);
  firstFrame(&below);
  for (int k = 0; k < 10; ++k) Fl::wait(0.01);
  double dimmed = medianMicroseconds(trials, [&] {
    ProcessingDialog overlay("Please wait...", &below);
    firstFrame(&overlay);
    overlay.hide();
  });
  double opaque = medianMicroseconds(trials, [] {
    Fl_Double_Window w(1000, 750);
    w.border(0);
    // An FLTK RGB colour in the form 0xRRGGBB00.
    w.color(0x1E1E1E00);
    w.end();
    w.position(0, 0);
    firstFrame(&w);
    w.hide();
  });
  std::printf("Dimmed overlay over 1000x750: %.0f us, opaque window: %.0f us, ratio %.2f\n", dimmed, opaque,
              dimmed / opaque);

  Fl_Double_Window host(200, 200);
  // The box is created while host is the current group, so host holds it and deletes it.
  auto* box = new Fl_Box(40, 40, 120, 120);
  host.end();
  firstFrame(&host);
  AnimatedGif gif(imagesFolder() + "processing.gif");
  gif.attach(box, 120, 120);
  // Each of the 200 steps is drawn and synced, so the median covers the whole frame and not only
  // the decode.
  double step = medianMicroseconds(200, [&] {
    gif.step();
    Fl::flush();
    XSync(fl_display, False);
  });
  std::printf("AnimatedGif step (120x120, drawn and synced): %.0f us\n", step);
  host.hide();
  below.hide();
  return 0;
}
