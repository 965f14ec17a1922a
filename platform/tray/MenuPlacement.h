#pragma once
// Where the fallback icon's menu opens: at the pointer, turned to the side where it fits, and kept
// inside the work area on every edge (the icon sits in its bottom right corner).

namespace platform::tray {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The menu's top left corner on the screen for a click at (anchorX, anchorY) and a menu of
// menuW × menuH within `workArea`.
Rect placeMenu(int anchorX, int anchorY, int menuW, int menuH, const Rect& workArea);

}  // namespace platform::tray
