#pragma once
// A desktop's request to close a window (WM_DELETE_WINDOW), as a window manager sends it when its
// close button is pressed: the tests run without a window manager.
#include <string>

namespace gui_harness {

// Asks the window to close; false when the display cannot be opened or the window id is not one.
bool sendCloseRequest(const std::string& display, const std::string& window);

}  // namespace gui_harness
