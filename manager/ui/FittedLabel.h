#pragma once
// One line of text in a box of fixed width: a text too long for it is shortened with "..." and the
// whole text shows as the tooltip where the pointer rests. Both show the text literally. The box takes the pointer's entry
// itself, so that FLTK's tooltip finds it and not the panel behind.
#include <FL/Fl_Box.H>

#include <string>

namespace manager::ui {

class FLFittedLabel : public Fl_Box {
 public:
  FLFittedLabel(int x, int y, int w, int h);
  // Fits the text with the label's current font and size.
  void setText(const std::string& text);
  const std::string& text() const { return text_; }
  bool shortened() const { return shortened_; }
  int handle(int event) override;

 private:
  std::string text_;
  bool shortened_ = false;
};

// The width inside a widget that FLTK gives a label aligned left or right inside it.
int labelRoom(const Fl_Widget& widget);

}  // namespace manager::ui
