#pragma once
// A read-only text of the kit: its text can be selected (in the kit's pale green, not FLTK's navy)
// and copied, and while it has the keyboard it shows the kit's focus frame inside its box.
#include <FL/Fl_Text_Display.H>

namespace manager::ui {

class FLTextView : public Fl_Text_Display {
 public:
  FLTextView(int x, int y, int w, int h);
  ~FLTextView() override;
  void draw() override;
  int handle(int event) override;
  // The corner radius of the frame: the box's own.
  int frameRadius = 0;
};

}  // namespace manager::ui
