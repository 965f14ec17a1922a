/*
 * Paints the program's icon into a new RGBA buffer of size by size pixels: a disc in the badge
 * colour, then a key in the second colour drawn over it as a ring, a horizontal shaft and two
 * teeth hanging below the shaft. Every coordinate is a fraction of the size, so one routine serves
 * every size.
 */
#include "platform/tray/TrayGlyph.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace platform::tray {
namespace {

struct Rgba {
  unsigned char r, g, b, a;
};

void put(unsigned char* pixels, int size, int x, int y, Rgba colour) {
  // Pixels outside the square are dropped, so shapes that overshoot the edge need no clipping of
  // their own.
  if (x < 0 || y < 0 || x >= size || y >= size) return;
  unsigned char* p = pixels + (y * size + x) * 4;
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
  p[3] = colour.a;
}

}  // namespace

Fl_RGB_Image* makeTrayGlyph(int size) {
  if (size < 8) size = 8;
  auto* pixels = new unsigned char[size * size * 4];
  // Zeroed bytes leave alpha 0, so the corners outside the disc stay transparent.
  std::memset(pixels, 0, size * size * 4);
  const Rgba badge{0x1F, 0x5F, 0xBF, 0xFF};
  const Rgba key{0xFF, 0xD2, 0x3F, 0xFF};
  double centre = (size - 1) / 2.0;
  // At size 24 the centre and the radius are both 11.5, so the disc touches the middle of each
  // edge.
  double radius = size / 2.0 - 0.5;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (std::hypot(x - centre, y - centre) <= radius) put(pixels, size, x, y, badge);
  // The key: a ring on the left, a shaft to the right and two teeth.
  double ringX = size * 0.33, ringY = centre, ringOuter = size * 0.17, ringInner = size * 0.07;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double d = std::hypot(x - ringX, y - ringY);
      if (d <= ringOuter && d >= ringInner) put(pixels, size, x, y, key);
    }
  int shaftTop = static_cast<int>(centre - size * 0.05), shaftBottom = static_cast<int>(centre + size * 0.05);
  for (int x = static_cast<int>(ringX + ringOuter); x < static_cast<int>(size * 0.82); ++x)
    for (int y = shaftTop; y <= shaftBottom; ++y) put(pixels, size, x, y, key);
  for (int tooth : {static_cast<int>(size * 0.62), static_cast<int>(size * 0.74)})
    for (int x = tooth; x < tooth + size / 12 + 1; ++x)
      for (int y = shaftBottom; y < shaftBottom + size / 7 + 1; ++y) put(pixels, size, x, y, key);
  auto* image = new Fl_RGB_Image(pixels, size, size, 4);
  image->alloc_array = 1;  // the image frees the pixels
  return image;
}

}  // namespace platform::tray
