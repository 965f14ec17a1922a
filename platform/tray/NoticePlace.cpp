#include "platform/tray/NoticePlace.h"

#include <algorithm>

namespace platform::tray {
namespace {

constexpr int kMargin = 12;
constexpr int kTrayReserve = 40;  // the fallback tray window's height in the bottom right corner

// The places in the order they are preferred: the corners, then the middles of the edges.
std::vector<Box> places(const Box& area, int w, int h) {
  int left = area.x + kMargin, right = area.x + area.w - w - kMargin, centre = area.x + (area.w - w) / 2;
  int top = area.y + kMargin, bottom = area.y + area.h - h - kMargin, middle = area.y + (area.h - h) / 2;
  return {{right, bottom - kTrayReserve, w, h}, {right, top, w, h},    {left, bottom, w, h},
          {left, top, w, h},                    {centre, bottom, w, h}, {centre, top, w, h},
          {right, middle, w, h},                {left, middle, w, h}};
}

// What a place covers, compared in this order: the controls of each window (the frontmost first),
// then each window's whole area.
std::vector<long> coverOf(const Box& notice, const std::vector<ShownWindow>& windows) {
  std::vector<long> cover;
  for (const ShownWindow& window : windows) {
    long controls = 0;
    for (const Box& control : window.controls) controls += overlapArea(notice, control);
    cover.push_back(controls);
  }
  for (const ShownWindow& window : windows) cover.push_back(overlapArea(notice, window.box));
  return cover;
}

}  // namespace

long overlapArea(const Box& a, const Box& b) {
  long w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  long h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

Box placeNotice(const Box& workArea, int w, int h, const std::vector<ShownWindow>& windows) {
  std::vector<Box> candidates = places(workArea, w, h);
  Box best = candidates.front();
  std::vector<long> bestCover = coverOf(best, windows);
  for (const Box& place : candidates) {
    std::vector<long> cover = coverOf(place, windows);
    if (cover < bestCover) {
      best = place;
      bestCover = cover;
    }
  }
  return best;
}

}  // namespace platform::tray
