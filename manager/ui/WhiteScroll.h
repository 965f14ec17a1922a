#pragma once
// A scroll area that repaints everything on each scroll instead of copying pixels, so that the
// drawn rows never leave stale stripes. A tooltip of one of its rows goes when the rows scroll.
// A row's control that takes the keyboard (Tab, the arrow keys, or given it by the program) is
// scrolled into view with the rest of its row, so the keyboard never rests where it cannot be
// seen nor apart from what it acts on.
#include <FL/Fl_Scroll.H>

namespace manager::ui {

class FLWhiteScroll : public Fl_Scroll {
 public:
  FLWhiteScroll(int x, int y, int w, int h, const char* label = nullptr);
  ~FLWhiteScroll() override;
  void draw() override;
  // Scrolls so that the control (one of the rows' own) lies whole in the view, or its top when it
  // is taller than the view.
  void showControl(const Fl_Widget& control);
  // The outermost group of the rows around the control that the view holds whole (a card of
  // several controls), else the control.
  const Fl_Widget& rowOf(const Fl_Widget& control);

 private:
  void dropMovedTooltip();
  // Run before FLTK draws: a control of the rows that took the keyboard since comes into view.
  static void followKeyboard(void* self);
  int drawnX_ = 0, drawnY_ = 0;  // the scroll position of the last drawing
  const Fl_Widget* seenFocus_ = nullptr;  // compared only, never followed
};

}  // namespace manager::ui
