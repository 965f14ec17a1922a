#pragma once
// What the X server itself says about a display's windows, asked directly rather than through
// xdotool: whether a window exists and is viewable, and which top-level windows are up. A test
// sends input only to windows these report viewable, since input for a window that is not (yet)
// viewable reaches no window or another one.
#include <string>
#include <vector>

namespace gui_harness {

struct TopWindow {
  std::string id;  // decimal, as xdotool takes it
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool overrideRedirect = false;  // popup menus and tooltips
  std::string className;
};

// The children of the root window, bottom of the stacking order first; empty when the display
// cannot be opened.
std::vector<TopWindow> topWindows(const std::string& display);
// True while the window exists and its map state is IsViewable (it and its ancestors mapped).
bool windowViewable(const std::string& display, const std::string& window);
// Waits until the window is viewable; false when it is not within the time-out.
bool waitForViewable(const std::string& display, const std::string& window, int timeoutMs = 60000);
// Waits for a viewable override-redirect top-level window (a popup menu) with its top left corner at
// (x, y) on the screen; its id, or "" when none shows within the time-out. A program grabs the
// keyboard for its popup menu before mapping the menu, so once it is viewable its keys reach it.
std::string waitForPopupAt(const std::string& display, int x, int y, int timeoutMs = 60000);
// One line per top-level window (id, class, geometry, viewable, override-redirect), for failures.
std::string describeTopWindows(const std::string& display);

}  // namespace gui_harness
