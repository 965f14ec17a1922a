#include "manager/ui/HoverButtons.h"

#include <FL/Fl.H>
#include <FL/Fl_Image.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include "manager/ui/Cursor.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/ImageCache.h"

namespace manager::ui {

FLHoverButton::FLHoverButton(int x, int y, int w, int h, const std::string& imageName) : Fl_Button(x, y, w, h) {
  box(FL_NO_BOX);
  down_box(FL_NO_BOX);
  visible_focus(0);
  setImages(imageName);
}

FLHoverButton::~FLHoverButton() { image(nullptr); }

void FLHoverButton::setImages(const std::string& imageName) { setImages(imageName, "hover_" + imageName); }

void FLHoverButton::setImages(const std::string& imageName, const std::string& hoverName) {
  imageName_ = imageName;
  hoverName_ = hoverName;
  image(nullptr);
  auto& cache = ImageCache::instance();
  // Drawn at the button's size without changing the picture's aspect (centred in the button).
  normalImage_.reset(cache.getScaled(imagesFolder() + imageName, w(), h(), true));
  hoverImage_.reset(cache.getScaled(imagesFolder() + hoverName, w(), h(), true));
  image(normalImage_.get());
  redraw();
}

void FLHoverButton::draw() {
  // The ring keeps to the area being drawn, as the picture does: drawn past it (a redraw of a
  // region the button only touches), it would stand there without the picture over it.
  if (highlighted) {
    float s = ringScale;
    drawRoundedBox(x() - static_cast<int>(2 * s), y() - static_cast<int>(2 * s), w() + static_cast<int>(4 * s),
                   h() + static_cast<int>(4 * s), static_cast<int>(2 * s + 8 * s), 0xDCDEE400);
    drawRoundedBox(x() - static_cast<int>(s), y() - static_cast<int>(s), w() + static_cast<int>(2 * s),
                   h() + static_cast<int>(2 * s), static_cast<int>(s + 8 * s), 0xD2D5DC00);
  }
  bool focused = showsFocus(*this);
  drawWithoutFltkFocusFrame([this] { Fl_Button::draw(); });
  if (!focused) return;
  // The kit's frame, inside the picture's rounded shape.
  int radius = std::min(w(), h()) / 4, inset = focusFrameInset();
  // The picture is drawn centred in the box: the frame's colour is read where it crosses it.
  const Fl_Image* picture = image();
  Fl_Color colour = picture ? focusFrameColourOver(picture, inset - (w() - picture->w()) / 2, picture->h() / 2)
                            : kFocusFrameColour;
  drawFocusFrame(x(), y(), w(), h(), radius, inset, colour);
}

int FLHoverButton::handle(int event) {
  switch (event) {
    case FL_ENTER:
      if (hoverImage_) image(hoverImage_.get());
      redraw();
      setCursor(this, FL_CURSOR_HAND);
      return 1;
    case FL_LEAVE:
      image(normalImage_.get());
      redraw();
      setCursor(this, FL_CURSOR_DEFAULT);
      return 1;
    default:
      return Fl_Button::handle(event);
  }
}

FLHandCursorButton::FLHandCursorButton(int x, int y, int w, int h, const char* label) : Fl_Button(x, y, w, h, label) {}

FLHandCursorButton::~FLHandCursorButton() {
  delete image();
  image(nullptr);
}

FLImageButton::FLImageButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {
  box(FL_NO_BOX);
  down_box(FL_NO_BOX);
  visible_focus(0);
}

FLImageButton::~FLImageButton() {
  delete image();
  image(nullptr);
}

int FLHandCursorButton::handle(int event) {
  switch (event) {
    case FL_ENTER:
      setCursor(this, FL_CURSOR_HAND);
      return 1;
    case FL_LEAVE:
      setCursor(this, FL_CURSOR_DEFAULT);
      return 1;
    default:
      return Fl_Button::handle(event);
  }
}

}  // namespace manager::ui
