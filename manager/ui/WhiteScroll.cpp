#include "manager/ui/WhiteScroll.h"

#include <FL/Fl_Tooltip.H>

namespace manager::ui {

FLWhiteScroll::FLWhiteScroll(int x, int y, int w, int h, const char* label) : Fl_Scroll(x, y, w, h, label) {
  Fl::add_check(followKeyboard, this);
}

FLWhiteScroll::~FLWhiteScroll() { Fl::remove_check(followKeyboard, this); }

// FLTK leaves a tooltip where it opened until the pointer moves: after a scroll it would stand
// over another row, and take the click meant for it.
void FLWhiteScroll::dropMovedTooltip() {
  if (xposition() == drawnX_ && yposition() == drawnY_) return;
  drawnX_ = xposition();
  drawnY_ = yposition();
  Fl_Widget* pointed = Fl_Tooltip::current();
  if (pointed && contains(pointed)) Fl_Tooltip::exit(pointed);
}

namespace {

// How far to move a span [start, start + length) so that it lies in [viewStart, viewStart + view).
int shiftIntoView(int start, int length, int viewStart, int view) {
  if (start < viewStart || length > view) return start - viewStart;
  int overshoot = start + length - (viewStart + view);
  return overshoot > 0 ? overshoot : 0;
}

}  // namespace

void FLWhiteScroll::showControl(const Fl_Widget& control) {
  int X, Y, W, H;
  bbox(X, Y, W, H);
  int dx = type() & HORIZONTAL ? shiftIntoView(control.x(), control.w(), X, W) : 0;
  int dy = type() & VERTICAL ? shiftIntoView(control.y(), control.h(), Y, H) : 0;
  if (dx || dy) scroll_to(xposition() + dx, yposition() + dy);
}

// Checks run before FLTK draws what the events changed: only a change of the keyboard's place is
// followed, so that the wheel or the bar can still scroll a focused row out of view.
void FLWhiteScroll::followKeyboard(void* self) {
  auto* scroll = static_cast<FLWhiteScroll*>(self);
  Fl_Widget* focused = Fl::focus();
  if (focused == scroll->seenFocus_) return;
  scroll->seenFocus_ = focused;
  if (!focused || focused == scroll || !scroll->contains(focused) || !scroll->visible_r()) return;
  if (focused == &scroll->scrollbar || focused == &scroll->hscrollbar) return;
  // The row the control belongs to comes whole (a card's name and badge with its buttons), when
  // the view holds it; the control itself in any case.
  scroll->showControl(scroll->rowOf(*focused));
  scroll->showControl(*focused);
}

const Fl_Widget& FLWhiteScroll::rowOf(const Fl_Widget& control) {
  int X, Y, W, H;
  bbox(X, Y, W, H);
  const Fl_Widget* row = &control;
  for (const Fl_Group* group = control.parent(); group && group != this; group = group->parent())
    if (group->w() <= W && group->h() <= H) row = group;
  return *row;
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
