#pragma once
// Where the notice stands: at the bottom right of the work area (above the fallback tray window in
// the very corner) unless that covers a window of the program; then at the corner or edge of the
// work area that covers no control of a window if one does (a dialog's buttons matter before the
// window behind it), and of those the one that covers the frontmost windows least.
#include <vector>

namespace platform::tray {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// A shown window of the program and the boxes of its controls (buttons, fields, scroll bars).
struct ShownWindow {
  Box box;
  std::vector<Box> controls;
};

// The area two boxes share (0 when apart).
long overlapArea(const Box& a, const Box& b);

// The notice's box of size w×h in the work area; `windows` are the program's, the frontmost first.
Box placeNotice(const Box& workArea, int w, int h, const std::vector<ShownWindow>& windows);

}  // namespace platform::tray
