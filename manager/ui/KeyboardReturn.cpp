#include "manager/ui/KeyboardReturn.h"

#include <FL/Fl_Window.H>
#include <FL/x.H>

namespace manager::ui {
namespace {

Fl_Widget* focusedControl() { return Fl::focus(); }

Fl_Window* windowOf(Fl_Widget* control) {
  if (!control) return nullptr;
  if (Fl_Window* window = control->as_window(); window && !window->parent()) return window;
  return control->top_window();
}

bool canTakeKeyboard(Fl_Widget* control) {
  return control && control->active_r() && control->visible_r() && control->visible_focus();
}

}  // namespace

KeyboardReturn::KeyboardReturn() : control_(focusedControl()), window_(windowOf(focusedControl())) {}

void focusNativeWindow(Fl_Window& window) {
  if (!window.shown()) return;
  Window xid = fl_xid(&window);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(fl_display, xid, &attributes) || attributes.map_state != IsViewable) return;
  XSetInputFocus(fl_display, xid, RevertToParent, CurrentTime);
  XFlush(fl_display);
}

Fl_Window* KeyboardReturn::giveBack() {
  auto* window = window_.deleted() ? nullptr : static_cast<Fl_Window*>(window_.widget());
  if (!window || !window->shown()) return nullptr;
  if (Fl::modal() && Fl::modal() != window) return nullptr;
  focusNativeWindow(*window);
  Fl_Widget* control = control_.deleted() ? nullptr : control_.widget();
  bool left = control && control != window && window->contains(control) && canTakeKeyboard(control);
  if (left && control->take_focus()) return window;
  if (!window->take_focus()) Fl::focus(window);
  return window;
}

}  // namespace manager::ui
