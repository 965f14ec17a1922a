#include "manager/ui/TextView.h"

#include <FL/Fl.H>

#include "manager/ui/Drawing.h"

namespace manager::ui {

FLTextView::FLTextView(int x, int y, int w, int h) : Fl_Text_Display(x, y, w, h) {
  selection_color(kSelectionColour);
}

FLTextView::~FLTextView() = default;

void FLTextView::draw() {
  Fl_Text_Display::draw();
  if (showsFocus(*this)) drawFocusFrame(x(), y(), w(), h(), frameRadius, 0);
}

int FLTextView::handle(int event) {
  int handled = Fl_Text_Display::handle(event);
  // The box is drawn again whole: the frame comes and goes with the keyboard.
  if (event == FL_FOCUS || event == FL_UNFOCUS) redraw();
  return handled;
}

}  // namespace manager::ui
