#pragma once
// Docking into a freedesktop.org system tray (XEmbed): the tray is the owner of the selection
// _NET_SYSTEM_TRAY_S<screen>; a client asks it to take a window with SYSTEM_TRAY_REQUEST_DOCK.
#include <X11/Xlib.h>

namespace platform::tray {

// The tray's window, or None when the screen has no system tray.
Window systemTrayOwner(Display* display, int screen);
// Marks the window as an XEmbed client and asks the tray to dock it; false when there is no tray.
bool requestDock(Display* display, int screen, Window window);

}  // namespace platform::tray
