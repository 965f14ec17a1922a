#include "manager/ui/FramedButton.h"

#include <algorithm>

#include "manager/ui/Drawing.h"

namespace manager::ui {

FLFramedButton::FLFramedButton(int x, int y, int w, int h, const char* label) : Fl_Button(x, y, w, h, label) {}

FLFramedButton::~FLFramedButton() = default;

void FLFramedButton::draw() {
  bool focused = showsFocus(*this);
  drawWithoutFltkFocusFrame([this] { Fl_Button::draw(); });
  if (!focused) return;
  // FLTK's rounded box has corners of two fifths of its shorter side.
  int radius = box() == FL_ROUNDED_BOX ? std::min(w(), h()) * 2 / 5 : 0;
  drawFocusFrame(x(), y(), w(), h(), radius, kFrameInset, focusFrameColourOn(value() ? selection_color() : color()));
}

}  // namespace manager::ui
