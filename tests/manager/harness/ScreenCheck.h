#pragma once
// What a screenshot (binary PPM, as `import` writes it) shows in a rectangle: how much of it has a
// given background colour and how many pixels are dark (text).
#include <string>

namespace gui_harness {

struct RegionColours {
  double backgroundShare = 0;  // 0..1
  int darkPixels = 0;          // every channel below 100
  bool read = false;
};

RegionColours regionColours(const std::string& ppmPath, int x, int y, int width, int height, unsigned background);

}  // namespace gui_harness
