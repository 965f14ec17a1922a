#include "manager/ui/WhiteScroll.h"

#include <FL/Fl_Tooltip.H>

namespace manager::ui {

FLWhiteScroll::~FLWhiteScroll() = default;

// FLTK leaves a tooltip where it opened until the pointer moves: after a scroll it would stand
// over another row, and take the click meant for it.
void FLWhiteScroll::dropMovedTooltip() {
  if (xposition() == drawnX_ && yposition() == drawnY_) return;
  drawnX_ = xposition();
  drawnY_ = yposition();
  Fl_Widget* pointed = Fl_Tooltip::current();
  if (pointed && contains(pointed)) Fl_Tooltip::exit(pointed);
}

void FLWhiteScroll::draw() {
  dropMovedTooltip();
  // FLTK clips the children to the area left by the scroll bars as they stood before this draw
  // decides which bars are needed (at first, both at the default size of 16 pixels), and then
  // repaints only the bars' own strips: the first draw would cut the rows along the bottom and
  // right edges. Once the bars are settled, the area is drawn again whole.
  int x0, y0, w0, h0;
  bbox(x0, y0, w0, h0);
  damage(FL_DAMAGE_ALL);
  Fl_Scroll::draw();
  int x1, y1, w1, h1;
  bbox(x1, y1, w1, h1);
  if (x1 == x0 && y1 == y0 && w1 == w0 && h1 == h0) return;
  damage(FL_DAMAGE_ALL);
  Fl_Scroll::draw();
}

}  // namespace manager::ui
