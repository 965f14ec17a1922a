#pragma once
// The program's icon, drawn in code at any size: a key on a round blue badge.
#include <FL/Fl_RGB_Image.H>

namespace platform::tray {

// A new RGBA image of size x size pixels; the caller owns it.
Fl_RGB_Image* makeTrayGlyph(int size);

}  // namespace platform::tray
