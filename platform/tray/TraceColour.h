#pragma once
// An FLTK colour (index or RGB) as the 0xRRGGBB number the UI trace prints.
#include <FL/Fl.H>

#include <cstdint>

namespace platform::tray {

inline uint32_t traceColour(Fl_Color colour) {
  unsigned char r = 0, g = 0, b = 0;
  Fl::get_color(colour, r, g, b);
  return (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
}

}  // namespace platform::tray
