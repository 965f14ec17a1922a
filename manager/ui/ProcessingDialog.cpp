#include "manager/ui/ProcessingDialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Device.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>

#include "manager/ui/AnimatedGif.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/LiteralText.h"
#include "manager/ui/WindowShape.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::ui {
namespace {

// The overlays shown, oldest first (FLTK thread only): one per window below, so that a dialog's own
// overlay leaves the window under the dialog dimmed.
std::vector<ProcessingDialog*>& shownOverlays() {
  static std::vector<ProcessingDialog*> shown;
  return shown;
}

void forgetOverlay(ProcessingDialog* overlay) {
  auto& shown = shownOverlays();
  shown.erase(std::remove(shown.begin(), shown.end(), overlay), shown.end());
}

int channelShift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

unsigned char blendOverlayChannel(unsigned char below, unsigned char overlay, int alpha) {
  return static_cast<unsigned char>((overlay * alpha + below * (255 - alpha) + 127) / 255);
}

ProcessingDialog* ProcessingDialog::current() {
  return shownOverlays().empty() ? nullptr : shownOverlays().back();
}

ProcessingDialog::ProcessingDialog(const std::string& message, Fl_Widget* over)
    : Fl_Double_Window(over ? over->w() : 500, over ? over->h() : 300), message_(message),
      over_(over ? over->as_window() : nullptr) {
  border(0);
  color(0x1E1E1E00);
  box(FL_FLAT_BOX);
  copy_label("Velqor ProcessingDialog");
  xclass("ProcessingDialog");
  if (over_) {
    position(over_->x_root(), over_->y_root());
  } else {
    fl_open_display();
    position((Fl::w() - w()) / 2, (Fl::h() - h()) / 2);
  }
  int W = w(), H = h();
  messageBox = new Fl_Box(20, H / 2 - 90, W - 40, 50);
  setLiteralLabel(*messageBox, message_);
  messageBox->labelfont(FL_HELVETICA_BOLD);
  messageBox->labelsize(std::max(12, H * 24 / 750));
  messageBox->labelcolor(FL_WHITE);
  messageBox->box(FL_NO_BOX);
  messageBox->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  spinnerBox = new Fl_Box((W - 120) / 2, H / 2 - 30, 120, 120);
  spinnerBox->box(FL_NO_BOX);
  end();
  spinner_ = std::make_unique<AnimatedGif>(imagesFolder() + "processing.gif");
  if (spinner_->valid()) spinner_->attach(spinnerBox, 120, 120);
  set_modal();
}

ProcessingDialog::~ProcessingDialog() {
  stopWatching();
  if (spinner_) spinner_->stop();
  hide();
  spinnerBox->image(nullptr);
  forgetOverlay(this);
}

bool ProcessingDialog::spinnerRunning() const { return spinner_ && spinner_->running(); }

void ProcessingDialog::refreshSnapshot() {
  snapshot_.reset();
  if (!over_ || !over_->shown() || compositorRunning()) return;
  // The screen may still show an overlay that was just replaced: the window below draws itself
  // again first, so that its own pixels are read and dimmed once.
  over_->redraw();
  Fl::flush();
  XSync(fl_display, False);
  XImage* image = XGetImage(fl_display, fl_xid(over_), 0, 0, static_cast<unsigned>(w()), static_cast<unsigned>(h()),
                            AllPlanes, ZPixmap);
  if (!image) return;
  int rs = channelShift(image->red_mask), gs = channelShift(image->green_mask), bs = channelShift(image->blue_mask);
  std::vector<unsigned char> rgb(static_cast<size_t>(w()) * h() * 3);
  for (int y = 0; y < h(); ++y)
    for (int x = 0; x < w(); ++x) {
      // 32-bit pixels are read directly: XGetPixel per pixel costs tens of milliseconds here.
      unsigned long pixel = image->bits_per_pixel == 32 && image->byte_order == LSBFirst
                                ? *reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line + x * 4)
                                : XGetPixel(image, x, y);
      unsigned char* out = &rgb[(static_cast<size_t>(y) * w() + x) * 3];
      out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> rs);
      out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> gs);
      out[2] = static_cast<unsigned char>((pixel & image->blue_mask) >> bs);
    }
  XDestroyImage(image);
  blendIntoSnapshot(rgb.data(), 3, w() * 3);
}

// A window below that changed while the overlay shows is drawn again off the screen (the overlay
// covers it there) and dimmed.
bool ProcessingDialog::drawBelowDimmed() {
  if (over_->w() != w() || over_->h() != h()) return false;
  Fl_Surface_Device* screen = Fl_Surface_Device::surface();
  std::unique_ptr<Fl_RGB_Image> picture;
  {
    Fl_Image_Surface surface(w(), h());
    surface.set_current();
    fl_color(FL_WHITE);
    fl_rectf(0, 0, w(), h());
    surface.draw(over_);
    picture.reset(surface.image());
    screen->set_current();
  }
  // Drawing it counted as a drawing of the dialog; FLTK keeps what damage waited for the screen.
  if (auto* dialog = dynamic_cast<const FLDialog*>(over_)) belowDraws_ = dialog->drawCount();
  if (!picture || picture->count() < 1 || picture->d() < 1 || picture->w() != w() || picture->h() != h()) return false;
  int lineBytes = picture->ld() ? picture->ld() : picture->w() * picture->d();
  blendIntoSnapshot(reinterpret_cast<const unsigned char*>(picture->data()[0]), picture->d(), lineBytes);
  return true;
}

void ProcessingDialog::blendIntoSnapshot(const unsigned char* pixels, int depth, int lineBytes) {
  snapshotPixels_.assign(static_cast<size_t>(w()) * h() * 3, 0);
  const unsigned char overlay[3] = {(kOverlayColour >> 16) & 0xFF, (kOverlayColour >> 8) & 0xFF, kOverlayColour & 0xFF};
  // One table per channel: the blend of every possible value below.
  unsigned char blended[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) blended[c][v] = blendOverlayChannel(static_cast<unsigned char>(v), overlay[c], kOverlayAlpha);
  for (int y = 0; y < h(); ++y) {
    const unsigned char* below = pixels + static_cast<size_t>(y) * lineBytes;
    unsigned char* out = &snapshotPixels_[static_cast<size_t>(y) * w() * 3];
    for (int x = 0; x < w(); ++x, below += depth, out += 3)
      for (int c = 0; c < 3; ++c) out[c] = blended[c][below[depth >= 3 ? c : 0]];
  }
  snapshot_ = std::make_unique<Fl_RGB_Image>(snapshotPixels_.data(), w(), h(), 3);
}

void ProcessingDialog::watchBelow(void* self) { static_cast<ProcessingDialog*>(self)->renewIfBelowChanged(); }

bool ProcessingDialog::belowChanged() const {
  if (auto* dialog = dynamic_cast<const FLDialog*>(over_)) return dialog->drawCount() != belowDraws_;
  return over_->damage() != 0;
}

void ProcessingDialog::renewIfBelowChanged() {
  if (!snapshot_ || !shown() || !over_ || !over_->shown()) return;
  // A dialog below is seen changed once it has been drawn: the loop must come round once more
  // after this redraw, even when no event would wake it.
  if (over_->damage() != 0 && dynamic_cast<const FLDialog*>(over_)) Fl::add_timeout(0.0, [](void*) {}, nullptr);
  if (!belowChanged()) return;
  if (!drawBelowDimmed()) return;
  ++renewals_;
  redraw();
}

void ProcessingDialog::stopWatching() {
  if (!watching_) return;
  watching_ = false;
  Fl::remove_check(watchBelow, this);
}

void ProcessingDialog::show() {
  bool wasShown = shown();
  if (!wasShown) {
    // One overlay per window: a new one replaces the one shown over the same window.
    std::vector<ProcessingDialog*> replaced;
    for (ProcessingDialog* other : shownOverlays())
      if (other != this && other->over_ == over_) replaced.push_back(other);
    for (ProcessingDialog* other : replaced) other->hide();
    keyboardBack_ = std::make_unique<KeyboardReturn>();
    forgetOverlay(this);
    shownOverlays().push_back(this);
    if (over_) position(over_->x_root(), over_->y_root());
    refreshSnapshot();
  }
  Fl_Double_Window::show();
  // Over a shaped dialog the overlay takes the dialog's shape: the picture below holds no pixels
  // of the dialog's own outside it, and there the desktop shows, as it does around the dialog.
  if (!wasShown && over_) copyShape(this, over_);
  if (!wasShown && compositorRunning()) setWindowOpacity(this, kOverlayAlpha);
  if (snapshot_ && !watching_) {
    if (auto* dialog = dynamic_cast<const FLDialog*>(over_)) belowDraws_ = dialog->drawCount();
    watching_ = true;
    Fl::add_check(watchBelow, this);
  }
  if (spinner_ && spinner_->valid() && !spinner_->running()) spinner_->start();
  if (!traced_) {
    traced_ = true;
    platform::ui_trace::windowShown("Velqor ProcessingDialog", "ProcessingDialog", kOverlayColour);
    platform::ui_trace::overlay(message_);
  }
}

void ProcessingDialog::hide() {
  forgetOverlay(this);
  stopWatching();
  if (spinner_) spinner_->stop();
  if (shown()) Fl_Double_Window::hide();
  if (std::unique_ptr<KeyboardReturn> back = std::move(keyboardBack_)) back->giveBack();
  if (traced_) {
    traced_ = false;
    platform::ui_trace::windowHidden("Velqor ProcessingDialog", "ProcessingDialog");
  }
}

void ProcessingDialog::draw() {
  if (snapshot_)
    snapshot_->draw(0, 0);
  else
    fillRect(0, 0, w(), h(), 0x1E1E1E00);
  draw_children();
}

}  // namespace manager::ui
