/*
 * Records which control had the keyboard and its top-level window when a KeyboardReturn is made,
 * together with the control's centre. giveBack, called after something else has held the keyboard,
 * first gives that window the X input focus. It then gives the keyboard back to the same control
 * if it can still take it. Otherwise it goes to the control nearest the recorded centre, or
 * finally to the window itself. Both are held through trackers, so a widget deleted in between is
 * seen as gone.
 */
#include "manager/ui/KeyboardReturn.h"

#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <algorithm>
#include <vector>

namespace manager::ui {
namespace {

Fl_Window* windowOf(Fl_Widget* control) {
  if (!control) return nullptr;
  // A window with no parent is itself the top level; a subwindow or a plain widget reports its top
  // window.
  if (Fl_Window* window = control->as_window(); window && !window->parent()) return window;
  return control->top_window();
}

bool canTakeKeyboard(Fl_Widget* control) {
  return control && control->active_r() && control->visible_r() && control->visible_focus();
}

// The controls that may take the keyboard: single widgets but scroll bars, and the text views that
// are groups only for their scroll bars. Other groups pass the keyboard on to a child of their own
// choice.
void collectControls(Fl_Group& group, std::vector<Fl_Widget*>& found) {
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* child = group.child(i);
    if (!child->visible() || dynamic_cast<Fl_Scrollbar*>(child)) continue;
    Fl_Group* inner = child->as_group();
    if (inner && !dynamic_cast<Fl_Text_Display*>(child)) {
      if (!inner->as_window()) collectControls(*inner, found);
      continue;
    }
    if (canTakeKeyboard(child)) found.push_back(child);
  }
}

long squaredDistance(Fl_Widget* control, int x, int y) {
  // Squared distance between centres; a 40 × 20 control at (10, 20) has its centre at (30, 30),
  // which is 900 + 900 = 1800 from (0, 0).
  long dx = control->x() + control->w() / 2 - x, dy = control->y() + control->h() / 2 - y;
  return dx * dx + dy * dy;
}

}  // namespace

KeyboardReturn::KeyboardReturn() : control_(Fl::focus()), window_(windowOf(Fl::focus())) {
  if (Fl_Widget* control = Fl::focus()) {
    centreX_ = control->x() + control->w() / 2;
    centreY_ = control->y() + control->h() / 2;
  }
}

void focusNativeWindow(Fl_Window& window) {
  if (!window.shown()) return;
  Window xid = fl_xid(&window);
  XWindowAttributes attributes;
  // X rejects input focus on a window that is not viewable, so an unmapped window is left alone.
  if (!XGetWindowAttributes(fl_display, xid, &attributes) || attributes.map_state != IsViewable) return;
  XSetInputFocus(fl_display, xid, RevertToParent, CurrentTime);
  XFlush(fl_display);
}

bool focusNearest(Fl_Window& window, int x, int y) {
  std::vector<Fl_Widget*> controls;
  collectControls(window, controls);
  // A stable sort keeps controls at equal distance in their child order, so the first of them gets
  // the keyboard.
  std::stable_sort(controls.begin(), controls.end(), [x, y](Fl_Widget* a, Fl_Widget* b) {
    return squaredDistance(a, x, y) < squaredDistance(b, x, y);
  });
  for (Fl_Widget* control : controls)
    if (control->take_focus()) return true;
  Fl::focus(&window);
  return false;
}

Fl_Window* KeyboardReturn::giveBack() {
  auto* window = window_.deleted() ? nullptr : static_cast<Fl_Window*>(window_.widget());
  if (!window || !window->shown()) return nullptr;
  // While another window is modal, giving the keyboard here would take it from that window.
  if (Fl::modal() && Fl::modal() != window) return nullptr;
  focusNativeWindow(*window);
  Fl_Widget* control = control_.deleted() ? nullptr : control_.widget();
  bool left = control && control != window && window->contains(control) && canTakeKeyboard(control);
  if (left && control->take_focus()) return window;
  // When the control is gone, hidden or inactive, the nearest control to its old centre takes its
  // place; when none was recorded, the window takes the keyboard.
  if (control && control != window) focusNearest(*window, centreX_, centreY_);
  else if (!window->take_focus()) Fl::focus(window);
  return window;
}

}  // namespace manager::ui
