#include "tests/manager/harness/KeyToWindow.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace gui_harness {
namespace {

// The window may go on the press (that is often what the key is for): its release then names a
// window that is no more, which is expected, not a reason to end the test program.
int ignoreError(Display*, XErrorEvent*) { return 0; }

XKeyEvent keyEvent(Display* display, Window window, KeyCode code, int type) {
  XKeyEvent event{};
  event.type = type;
  event.display = display;
  event.window = window;
  event.root = DefaultRootWindow(display);
  event.subwindow = None;
  event.time = CurrentTime;
  event.x = event.y = event.x_root = event.y_root = 1;
  event.same_screen = True;
  event.keycode = code;
  return event;
}

}  // namespace

bool sendKeyToWindow(const std::string& display, const std::string& window, const std::string& keysymName) {
  Window target = std::strtoul(window.c_str(), nullptr, 0);
  KeySym keysym = XStringToKeysym(keysymName.c_str());
  if (target == 0 || keysym == NoSymbol) return false;
  XErrorHandler previous = XSetErrorHandler(ignoreError);
  Display* x = XOpenDisplay(display.c_str());
  bool sent = false;
  if (x) {
    KeyCode code = XKeysymToKeycode(x, keysym);
    if (code != 0) {
      for (int type : {KeyPress, KeyRelease}) {
        XKeyEvent event = keyEvent(x, target, code, type);
        XSendEvent(x, target, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
      }
      XSync(x, False);
      sent = true;
    }
    XCloseDisplay(x);
  }
  XSetErrorHandler(previous);
  return sent;
}

}  // namespace gui_harness
