/*
 * Reads a background image's alpha to find where its opaque card starts and how round its corners
 * are, then scales those numbers to the window's size; shapeMask turns the same alpha into a
 * one-bit window shape. Images without a 4-byte pixel give zeros or an empty mask.
 */
#include "manager/ui/ShapeEdges.h"

namespace manager::ui {

ShapeEdges findShapeEdges(const PixelView& image) {
  ShapeEdges edges;
  if (!image.data || image.depth < 4 || image.w <= 0 || image.h <= 0) return edges;
  const unsigned kOpaque = 200;
  int middleRow = image.h / 2, middleColumn = image.w / 2;
  for (int x = 0; x < image.w; ++x)
    if (image.alpha(x, middleRow) > kOpaque) {
      edges.left = x;
      break;
    }
  for (int y = 0; y < image.h; ++y)
    if (image.alpha(middleColumn, y) > kOpaque) {
      edges.top = y;
      break;
    }
  // On a rounded card the first opaque pixel of its top row lies where the corner's curve ends, so
  // run measures the corner's width; it stays 0 when that row holds no opaque pixel.
  for (int x = edges.left; x < image.w; ++x)
    if (image.alpha(x, edges.top) > kOpaque) {
      edges.run = x - edges.left;
      break;
    }
  return edges;
}

void insetAndRadius(const ShapeEdges& edges, int imageW, int windowW, int& inset, int& radius) {
  inset = radius = 0;
  // A left of 0 means the card reaches the image edge, or no opaque pixel was found: no inset and
  // no rounding.
  if (edges.left <= 0 || imageW <= 0) return;
  // Image pixels become window pixels by windowW over imageW: left 20, run 12, image 600 wide and
  // window 900 give inset 30 and radius 18.
  inset = edges.left * windowW / imageW;
  radius = windowW * edges.run / imageW;
  if (radius < 6) radius = 6;
}

std::vector<unsigned char> shapeMask(const PixelView& image) {
  if (!image.data || image.depth < 4 || image.w <= 0 || image.h <= 0) return {};
  // Rows are rounded up to whole bytes: a width of 10 takes 2 bytes, and x 9 sets bit 1 of the
  // second byte.
  int rowBytes = (image.w + 7) / 8;
  std::vector<unsigned char> mask(static_cast<size_t>(rowBytes) * image.h, 0);
  for (int y = 0; y < image.h; ++y)
    for (int x = 0; x < image.w; ++x)
      if (image.alpha(x, y) > 127) mask[y * rowBytes + x / 8] |= static_cast<unsigned char>(1u << (x % 8));
  return mask;
}

}  // namespace manager::ui
