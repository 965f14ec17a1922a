#pragma once
// A scroll area that repaints everything on each scroll instead of copying pixels, so that the
// drawn rows never leave stale stripes. A tooltip of one of its rows goes when the rows scroll.
#include <FL/Fl_Scroll.H>

namespace manager::ui {

class FLWhiteScroll : public Fl_Scroll {
 public:
  FLWhiteScroll(int x, int y, int w, int h, const char* label = nullptr) : Fl_Scroll(x, y, w, h, label) {}
  ~FLWhiteScroll() override;
  void draw() override;

 private:
  void dropMovedTooltip();
  int drawnX_ = 0, drawnY_ = 0;  // the scroll position of the last drawing
};

}  // namespace manager::ui
