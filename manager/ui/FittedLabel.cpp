#include "manager/ui/FittedLabel.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include "manager/ui/TextFit.h"

namespace manager::ui {

int labelRoom(const Fl_Widget& widget) {
  // As Fl_Widget::draw_label: the box's frame, then 3 pixels each side of a wide enough label.
  int room = widget.w() - Fl::box_dw(widget.box());
  return room > 11 ? room - 6 : room;
}

int largestFittingSize(Fl_Font font, int designSize, int smallest, int width, const std::string& text) {
  std::string escaped = escapeAtSigns(text);
  for (int size = designSize; size > smallest; --size) {
    fl_font(font, size);
    int textW = 0, textH = 0;
    fl_measure(escaped.c_str(), textW, textH, 0);
    if (textW <= width) return size;
  }
  return smallest;
}

FLFittedLabel::FLFittedLabel(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {
  box(FL_NO_BOX);
  align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
}

void FLFittedLabel::setText(const std::string& text) {
  text_ = text;
  fl_font(labelfont(), labelsize());
  FittedText fitted = fitText(text, labelRoom(*this), [](const std::string& label) {
    int textW = 0, textH = 0;
    fl_measure(label.c_str(), textW, textH, 0);
    return textW;
  });
  shown_ = fitted.label;
  shortened_ = fitted.shortened;
  label(shown_.c_str());
  tooltip(shortened_ ? text_.c_str() : nullptr);
  redraw();
}

int FLFittedLabel::handle(int event) {
  // Taking the entry makes this box the one under the pointer: its tooltip shows.
  if ((event == FL_ENTER || event == FL_MOVE || event == FL_LEAVE) && tooltip()) return 1;
  return Fl_Box::handle(event);
}

}  // namespace manager::ui
