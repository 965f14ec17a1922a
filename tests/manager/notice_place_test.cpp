// Where the notice stands against the program's windows: the bottom right corner while it covers
// none, else the place that covers no control of the frontmost window, then the least of it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/tray/NoticePlace.h"

namespace {

using platform::tray::Box;
using platform::tray::ShownWindow;

constexpr int kW = 320, kH = 78;
const Box kArea{0, 0, 1280, 720};

long controlsCovered(const Box& notice, const ShownWindow& window) {
  long covered = 0;
  for (const Box& control : window.controls) covered += platform::tray::overlapArea(notice, control);
  return covered;
}

TEST(NoticePlace, OverlapAreaOfBoxes) {
  EXPECT_EQ(platform::tray::overlapArea({0, 0, 10, 10}, {5, 5, 10, 10}), 25);
  EXPECT_EQ(platform::tray::overlapArea({0, 0, 10, 10}, {10, 0, 10, 10}), 0);  // side by side
  EXPECT_EQ(platform::tray::overlapArea({0, 0, 10, 10}, {2, 2, 3, 3}), 9);
}

TEST(NoticePlace, BottomRightWhileItCoversNoWindow) {
  Box alone = placeNotice(kArea, kW, kH, {});
  EXPECT_EQ(alone.x, 1280 - kW - 12);
  EXPECT_EQ(alone.y, 720 - kH - 12 - 40);  // above the fallback tray window in the corner
  ShownWindow left{{0, 0, 600, 720}, {{500, 600, 80, 40}}};
  Box beside = placeNotice(kArea, kW, kH, {left});
  EXPECT_EQ(beside.x, alone.x);
  EXPECT_EQ(beside.y, alone.y);
}

TEST(NoticePlace, MovesOffAWindowAndItsControls) {
  struct Case {
    const char* name;
    std::vector<ShownWindow> windows;  // the frontmost first
  } cases[] = {
      {"a window in the bottom right", {{{700, 300, 580, 420}, {{1100, 650, 120, 40}}}}},
      // As the certificate viewer at 0.864: no corner is clear of it; its Close at the bottom right,
      // a scroll bar along its bottom left.
      {"a centred dialog no corner is clear of",
       {{{286, 66, 708, 587}, {{846, 600, 120, 34}, {298, 588, 668, 16}, {970, 80, 16, 500}}},
        {{50, 30, 1180, 660}, {{60, 40, 300, 40}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box at = placeNotice(kArea, kW, kH, c.windows);
    EXPECT_GE(at.x, kArea.x);
    EXPECT_GE(at.y, kArea.y);
    EXPECT_LE(at.x + at.w, kArea.x + kArea.w);
    EXPECT_LE(at.y + at.h, kArea.y + kArea.h);
    EXPECT_EQ(controlsCovered(at, c.windows.front()), 0) << at.x << "," << at.y;
    Box corner = placeNotice(kArea, kW, kH, {});
    EXPECT_LT(platform::tray::overlapArea(at, c.windows.front().box),
              platform::tray::overlapArea(corner, c.windows.front().box));
  }
}

}  // namespace
