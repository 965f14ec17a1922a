#pragma once
// A key stroke delivered to one window as events (press, then release) without going through the
// server's keyboard. A key pressed on the server's keyboard (xdotool's XTEST path) stays down when
// its release is lost, for instance when xdotool dies on a window that closed on the press, and the
// server's autorepeat then sends that key to whatever window has the keyboard next.
#include <string>

namespace gui_harness {

// Sends the key (an X keysym name: "Escape", "Return") to the window; false when the display cannot
// be opened or the name is unknown. A window that closes on the press is no error.
bool sendKeyToWindow(const std::string& display, const std::string& window, const std::string& keysymName);

}  // namespace gui_harness
