/*
 * Decodes a GIF with giflib and builds every frame in full up front. Frames are painted in order
 * onto one RGBA canvas, the canvas is copied out as that frame, and then the frame's disposal mode
 * is applied before the next frame. Full-size images over the stored pixels are kept, and attach
 * makes scaled copies that showFrame puts into the box. Playback is an FLTK timeout: start
 * schedules tick, each tick advances one frame and re-arms itself for the new frame's delay, and
 * stop removes it.
 */
#include "manager/ui/AnimatedGif.h"

#include <FL/Fl.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <gif_lib.h>

#include <algorithm>

#include "common/Logging.h"

namespace manager::ui {
namespace {

constexpr int kMaxSide = 4096;  // larger canvases are refused, not allocated

struct GifCloser {
  // As the unique_ptr deleter, the closer shuts the file on every return from the constructor; the
  // close error is ignored.
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

void clearRect(std::vector<unsigned char>& canvas, int canvasW, int canvasH, int left, int top, int w, int h) {
  // The rectangle is clamped to the canvas, so a frame that sticks out clears only the part
  // inside; zero bytes are transparent black.
  for (int y = std::max(0, top); y < std::min(canvasH, top + h); ++y)
    for (int x = std::max(0, left); x < std::min(canvasW, left + w); ++x)
      std::fill_n(&canvas[(static_cast<size_t>(y) * canvasW + x) * 4], 4, 0);
}

}  // namespace

AnimatedGif::AnimatedGif(const std::string& path) {
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpenFileName(path.c_str(), &error));
  if (!gif) {
    logError("Animated GIF not readable: " + path);
    return;
  }
  // A failed read, no images, or a canvas side outside 1..4096 leaves frames_ empty, which makes
  // valid() false.
  if (DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1 || gif->SWidth <= 0 || gif->SHeight <= 0 ||
      gif->SWidth > kMaxSide || gif->SHeight > kMaxSide) {
    logError("Animated GIF broken: " + path);
    return;
  }
  width_ = gif->SWidth;
  height_ = gif->SHeight;
  std::vector<unsigned char> canvas(static_cast<size_t>(width_) * height_ * 4, 0);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    // The values used when the frame carries no graphics control block: no transparent index, no
    // disposal.
    GraphicsControlBlock control{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    DGifSavedExtensionToGCB(gif.get(), i, &control);
    // A frame's local palette takes precedence over the global one; with neither, the frame adds
    // no pixels.
    const ColorMapObject* palette = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    const GifImageDesc& desc = image.ImageDesc;
    std::vector<unsigned char> before;
    // DISPOSE_PREVIOUS needs the canvas as it was before this frame, and the swap below restores
    // it after the frame is stored.
    if (control.DisposalMode == DISPOSE_PREVIOUS) before = canvas;
    if (palette && image.RasterBits) {
      for (int y = 0; y < desc.Height; ++y)
        for (int x = 0; x < desc.Width; ++x) {
          int cx = desc.Left + x, cy = desc.Top + y;
          // A frame's rectangle may reach past the canvas, so pixels outside it are skipped.
          if (cx < 0 || cy < 0 || cx >= width_ || cy >= height_) continue;
          int index = image.RasterBits[static_cast<size_t>(y) * desc.Width + x];
          // Transparent and out-of-palette indices leave the canvas pixel unchanged, so earlier
          // frames show through.
          if (index == control.TransparentColor || index >= palette->ColorCount) continue;
          const GifColorType& colour = palette->Colors[index];
          unsigned char* out = &canvas[(static_cast<size_t>(cy) * width_ + cx) * 4];
          out[0] = colour.Red;
          out[1] = colour.Green;
          out[2] = colour.Blue;
          out[3] = 255;
        }
    }
    Frame frame;
    frame.pixels = canvas;
    // GIF delays count hundredths of a second, so a delay of 7 gives 70 ms; a delay of 0 falls
    // back to 100 ms.
    frame.delayMs = control.DelayTime > 0 ? control.DelayTime * 10 : 100;
    frames_.push_back(std::move(frame));
    // Disposal changes the canvas only after the frame has been copied out, so it affects the next
    // frame, not this one.
    if (control.DisposalMode == DISPOSE_BACKGROUND)
      clearRect(canvas, width_, height_, desc.Left, desc.Top, desc.Width, desc.Height);
    else if (control.DisposalMode == DISPOSE_PREVIOUS)
      canvas.swap(before);
  }
  // These images point at frames_' pixel buffers rather than copying them, so frames_ must not
  // change afterwards.
  for (const Frame& frame : frames_) full_.push_back(std::make_unique<Fl_RGB_Image>(frame.pixels.data(), width_, height_, 4));
}

AnimatedGif::~AnimatedGif() {
  stop();
  // The scaled images are freed with this object, so the box is left without an image.
  if (box_) box_->image(nullptr);
}

void AnimatedGif::attach(Fl_Widget* box, int w, int h) {
  if (!valid() || !box || w <= 0 || h <= 0) return;
  box_ = box;
  // Re-attaching replaces the scaled copies and restarts from frame 0.
  scaled_.clear();
  // copy(w, h) returns a new image scaled to w by h, which scaled_ owns.
  for (const auto& image : full_) scaled_.emplace_back(static_cast<Fl_RGB_Image*>(image->copy(w, h)));
  current_ = 0;
  showFrame();
}

void AnimatedGif::showFrame() {
  if (!box_ || scaled_.empty()) return;
  box_->image(scaled_[static_cast<size_t>(current_)].get());
  // The box has no background of its own: its window repaints what lies behind.
  if (Fl_Window* window = box_->window())
    window->damage(FL_DAMAGE_ALL, box_->x(), box_->y(), box_->w(), box_->h());
  else
    box_->redraw();
}

void AnimatedGif::step() {
  if (!valid()) return;
  // Wraps around: with 4 frames, frame 3 is followed by frame 0.
  current_ = (current_ + 1) % frameCount();
  showFrame();
}

void AnimatedGif::tick(void* self) {
  auto* gif = static_cast<AnimatedGif*>(self);
  // A tick that is still due after stop does nothing.
  if (!gif->running_) return;
  gif->step();
  // repeat_timeout measures from when this tick was due. The wait is the delay of the frame just
  // shown.
  Fl::repeat_timeout(gif->frames_[static_cast<size_t>(gif->current_)].delayMs / 1000.0, tick, self);
}

void AnimatedGif::start() {
  // A single frame, or an animation already running, starts no timer.
  if (!valid() || running_ || frameCount() < 2) return;
  running_ = true;
  Fl::add_timeout(frames_[static_cast<size_t>(current_)].delayMs / 1000.0, tick, this);
}

void AnimatedGif::stop() {
  if (!running_) return;
  running_ = false;
  Fl::remove_timeout(tick, this);
}

}  // namespace manager::ui
