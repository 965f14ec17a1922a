#include "platform/tray/SystemTrayDock.h"

#include <X11/Xatom.h>

#include <cstring>
#include <string>

namespace platform::tray {
namespace {

constexpr long kRequestDock = 0;       // SYSTEM_TRAY_REQUEST_DOCK
constexpr unsigned long kXembedMapped = 1;

}  // namespace

Window systemTrayOwner(Display* display, int screen) {
  if (!display) return None;
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection);
}

bool requestDock(Display* display, int screen, Window window) {
  Window tray = systemTrayOwner(display, screen);
  if (tray == None) return false;
  // The embedder maps its clients itself (as _XEMBED_INFO asks); a client it finds mapped at the
  // top level is not given a size of its own.
  XUnmapWindow(display, window);
  XSync(display, False);
  Atom info = XInternAtom(display, "_XEMBED_INFO", False);
  unsigned long data[2] = {0, kXembedMapped};  // protocol version 0, mapped once embedded
  XChangeProperty(display, window, info, info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);

  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = tray;
  event.xclient.message_type = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = kRequestDock;
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, tray, False, NoEventMask, &event);
  XSync(display, False);
  return true;
}

}  // namespace platform::tray
