/*
 * Shared drawing helpers built on fl_draw: rounded fills and outlines, a two-ring focus frame
 * whose colour is chosen by the brightness under it, two custom box types registered once, an
 * atomic program-wide scale, and the screen work area with a whole-screen fallback.
 */
#include "manager/ui/Drawing.h"

#include <FL/Fl.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace manager::ui {
namespace {

// Atomic, so the scale can be read and written from any thread without a lock.
std::atomic<float> g_uiScale{1.0f};

void roundedFill(int x, int y, int w, int h, Fl_Color colour) { drawRoundedBox(x, y, w, h, 8, colour); }

void borderedRoundedFill(int x, int y, int w, int h, Fl_Color colour) {
  drawRoundedBox(x, y, w, h, 8, colour);
  drawRoundedOutline(x, y, w, h, 8, 0xDCDCDC00);
}

}  // namespace

void drawRoundedBox(int x, int y, int w, int h, int radius, Fl_Color colour) {
  if (w <= 0 || h <= 0) return;
  // The radius is clamped to half the shorter side and to zero, e.g. w 100, h 10, radius 8 gives r
  // 5, so the corner arcs never overlap.
  int r = std::max(0, std::min({radius, h / 2, w / 2}));
  int d = 2 * r;
  fl_color(colour);
  if (r > 0) {
    fl_pie(x, y, d, d, 90, 180);
    fl_pie(x + w - d, y, d, d, 0, 90);
    fl_pie(x, y + h - d, d, d, 180, 270);
    fl_pie(x + w - d, y + h - d, d, d, 270, 360);
  }
  // Three bands fill what the corner pies leave: a top strip between the corners, a full-width
  // middle band, and a bottom strip.
  fl_rectf(x + r, y, w - d, r);
  fl_rectf(x, y + r, w, h - d);
  fl_rectf(x + r, y + h - r, w - d, r);
}

void drawRoundedOutline(int x, int y, int w, int h, int radius, Fl_Color colour) {
  if (w <= 0 || h <= 0) return;
  int r = std::max(0, std::min({radius, h / 2, w / 2}));
  int d = 2 * r;
  fl_color(colour);
  if (r > 0) {
    fl_arc(x, y, d, d, 90, 180);
    fl_arc(x + w - d, y, d, d, 0, 90);
    fl_arc(x, y + h - d, d, d, 180, 270);
    fl_arc(x + w - d, y + h - d, d, d, 270, 360);
  }
  fl_line(x + r, y, x + w - r, y);
  // The bottom and right edges sit at h-1 and w-1, so the outline stays inside the box's own
  // pixels.
  fl_line(x + r, y + h - 1, x + w - r, y + h - 1);
  fl_line(x, y + r, x, y + h - r);
  fl_line(x + w - 1, y + r, x + w - 1, y + h - r);
}

void drawFocusFrame(int x, int y, int w, int h, int radius, int inset, Fl_Color colour) {
  for (int ring = 0; ring < 2; ++ring) {
    // Two outlines, one pixel apart; the radius shrinks by the same offset so the curves stay
    // parallel.
    int d = inset + ring;
    drawRoundedOutline(x + d, y + d, w - 2 * d, h - 2 * d, std::max(0, radius - d), colour);
  }
}

Fl_Color focusFrameColourOver(const Fl_Image* picture, int x, int y) {
  if (!picture || picture->count() != 1 || picture->d() < 3 || x < 0 || y < 0 || x >= picture->w() ||
      y >= picture->h())
    return kFocusFrameColour;
  // An ld of zero means packed rows of w × d bytes.
  int lineBytes = picture->ld() ? picture->ld() : picture->w() * picture->d();
  const auto* pixel = reinterpret_cast<const unsigned char*>(picture->data()[0]) + y * lineBytes + x * picture->d();
  if (picture->d() == 4 && pixel[3] < 128) return kFocusFrameColour;  // the window's white shows there
  // Weighted brightness (30/59/11 per cent): black gives 0 and gets a white frame; white gives 255
  // and gets the green one.
  int luminance = (pixel[0] * 30 + pixel[1] * 59 + pixel[2] * 11) / 100;
  return luminance < 170 ? FL_WHITE : kFocusFrameColour;
}

Fl_Color focusFrameColourOn(Fl_Color fill) {
  unsigned char r = 0, g = 0, b = 0;
  Fl::get_color(fill, r, g, b);
  int luminance = (r * 30 + g * 59 + b * 11) / 100;
  return luminance < 170 ? FL_WHITE : kFocusFrameColour;
}

void drawWithoutFltkFocusFrame(const std::function<void()>& draw) {
  int shown = Fl::visible_focus();
  Fl::visible_focus(0);
  draw();
  Fl::visible_focus(shown);
}

bool showsFocus(Fl_Widget& widget) {
  return Fl::focus() == &widget && widget.visible_focus() && Fl::visible_focus() && widget.active_r();
}

void fillRect(int x, int y, int w, int h, Fl_Color colour) {
  fl_color(colour);
  fl_rectf(x, y, w, h);
}

void registerDialogBoxTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The four numbers are the offsets FLTK subtracts from a widget's box to find its inner area.
    Fl::set_boxtype(kRoundedBox, roundedFill, 2, 2, 4, 4);
    Fl::set_boxtype(kBorderedRoundedBox, borderedRoundedFill, 2, 2, 4, 4);
  });
}

float uiScale() { return g_uiScale.load(); }
void setUiScale(float scale) { g_uiScale.store(scale); }

void getWorkArea(int& x, int& y, int& width, int& height) {
  fl_open_display();
  Fl::screen_work_area(x, y, width, height, 0);
  // When the work area comes back empty, the whole screen is used from the origin.
  if (width <= 0 || height <= 0) {
    x = y = 0;
    width = Fl::w();
    height = Fl::h();
  }
}

void getWorkAreaSize(int& width, int& height) {
  int x = 0, y = 0;
  getWorkArea(x, y, width, height);
}

// e.g. n 12 at scale 0.5 gives 6, raised to 8.
int scaledFont(int n, float scale) { return std::max(8, static_cast<int>(n * scale)); }

}  // namespace manager::ui
