#pragma once
// Where a background picture's visible card begins, read from its alpha channel: the inset from
// the window edge and the corner radius of the rounded card.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace manager::ui {

struct PixelView {
  const unsigned char* data = nullptr;
  int w = 0, h = 0;
  int depth = 0;  // bytes per pixel; alpha is the last byte of a 4-byte pixel
  int lineBytes = 0;  // 0: w × depth
  int stride() const { return lineBytes ? lineBytes : w * depth; }
  unsigned alpha(int x, int y) const { return data[y * stride() + x * depth + depth - 1]; }
};

struct ShapeEdges {
  int left = 0;  // first opaque x along the middle row
  int top = 0;   // first opaque y along the middle column
  int run = 0;   // from left to the first opaque x along row top
};

// Opaque means alpha above 200. Without alpha (depth below 4) everything is 0.
ShapeEdges findShapeEdges(const PixelView& image);

// Inset and corner radius in window pixels for a window of windowW pixels showing the image:
// both 0 unless the card starts inside the picture; the radius is at least 6.
void insetAndRadius(const ShapeEdges& edges, int imageW, int windowW, int& inset, int& radius);

// One bit per pixel, rows padded to whole bytes, least significant bit first (XBM order): set
// where alpha is above 127. Empty when the image has no alpha.
std::vector<unsigned char> shapeMask(const PixelView& image);

}  // namespace manager::ui
