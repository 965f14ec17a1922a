/*
 * Opens its own connection to the display, sends the window one WM_PROTOCOLS client message naming
 * WM_DELETE_WINDOW, then flushes and closes the connection.
 */
#include "tests/manager/harness/CloseRequest.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace gui_harness {

bool sendCloseRequest(const std::string& display, const std::string& window) {
  // Base 0 takes decimal ids as xdotool prints them, or 0x hex; text that parses to 0 is refused.
  Window target = std::strtoul(window.c_str(), nullptr, 0);
  if (target == 0) return false;
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  XClientMessageEvent request{};
  request.type = ClientMessage;
  request.window = target;
  request.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  request.format = 32;
  request.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  request.data.l[1] = CurrentTime;
  // With an empty event mask, X delivers the event to the client that created the window.
  XSendEvent(x, target, False, NoEventMask, reinterpret_cast<XEvent*>(&request));
  XSync(x, False);
  XCloseDisplay(x);
  return true;
}

}  // namespace gui_harness
