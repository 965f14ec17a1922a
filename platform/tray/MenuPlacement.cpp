#include "platform/tray/MenuPlacement.h"

#include <algorithm>

namespace platform::tray {

namespace {

// Opens after the anchor when it fits there, else before it; then clamps into [low, low + span).
int placeAlong(int anchor, int size, int low, int span) {
  int start = anchor + size <= low + span ? anchor : anchor - size;
  return std::max(low, std::min(start, low + span - size));
}

}  // namespace

Rect placeMenu(int anchorX, int anchorY, int menuW, int menuH, const Rect& workArea) {
  Rect menu;
  menu.w = menuW;
  menu.h = menuH;
  menu.x = placeAlong(anchorX, menuW, workArea.x, workArea.w);
  menu.y = placeAlong(anchorY, menuH, workArea.y, workArea.h);
  return menu;
}

}  // namespace platform::tray
