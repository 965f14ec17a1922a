#include "manager/ui/FittedLabel.h"

#include <FL/Fl.H>

#include "manager/ui/LiteralText.h"

namespace manager::ui {

int labelRoom(const Fl_Widget& widget) {
  // As Fl_Widget::draw_label: the box's frame, then 3 pixels each side of a wide enough label.
  int room = widget.w() - Fl::box_dw(widget.box());
  return room > 11 ? room - 6 : room;
}

FLFittedLabel::FLFittedLabel(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {
  box(FL_NO_BOX);
  align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
}

void FLFittedLabel::setText(const std::string& text) {
  text_ = text;
  shortened_ = setLiteralLabel(*this, text, labelRoom(*this)).shortened;
  setLiteralTooltip(*this, shortened_ ? text_ : std::string());
  redraw();
}

int FLFittedLabel::handle(int event) {
  // Taking the entry makes this box the one under the pointer: its tooltip shows.
  if ((event == FL_ENTER || event == FL_MOVE || event == FL_LEAVE) && tooltip()) return 1;
  return Fl_Box::handle(event);
}

}  // namespace manager::ui
