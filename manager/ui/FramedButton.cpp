#include "manager/ui/FramedButton.h"

#include <FL/Fl.H>

#include <algorithm>

#include "manager/ui/Drawing.h"

namespace manager::ui {

FLFramedButton::FLFramedButton(int x, int y, int w, int h, const char* label) : Fl_Button(x, y, w, h, label) {}

FLFramedButton::~FLFramedButton() = default;

void FLFramedButton::draw() {
  if (!showsFocus(*this)) {
    Fl_Button::draw();
    return;
  }
  Fl::visible_focus(0);
  Fl_Button::draw();
  Fl::visible_focus(1);
  // FLTK's rounded box has corners of two fifths of its shorter side.
  int radius = box() == FL_ROUNDED_BOX ? std::min(w(), h()) * 2 / 5 : 0;
  drawFocusFrame(x(), y(), w(), h(), radius, kFrameInset, focusFrameColourOn(value() ? selection_color() : color()));
}

}  // namespace manager::ui
