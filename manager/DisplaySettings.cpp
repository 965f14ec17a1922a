/*
 * Sets these once, before any window; FLTK reads a font name's first character as its style:
 * plain, bold, italic, bold italic.
 */
#include "manager/DisplaySettings.h"

#include <FL/Fl.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Window.H>

void applyDisplaySettings() {
  Fl_Image::RGB_scaling(FL_RGB_SCALING_BILINEAR);
  Fl::set_font(0, " DejaVu Sans");
  Fl::set_font(1, "BDejaVu Sans");
  Fl::set_font(2, "IDejaVu Sans");
  Fl::set_font(3, "PDejaVu Sans");
  Fl::lock();
  Fl_Window::default_xclass(kProgramWindowClass);
}
