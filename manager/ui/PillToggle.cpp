/*
 * Draws and drives a two-segment switch whose value belongs to its owner. Clicks and the Left,
 * Right and Space keys only call the change callback with the wanted segment; nothing here writes
 * value, so the owner sets it and redraws. hovered_ follows the segment under the pointer for a
 * light highlight. Clicks, keys, the focus frame and the hover highlight take effect only while
 * active is set.
 */
#include "manager/ui/PillToggle.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include "manager/ui/Cursor.h"
#include "manager/ui/Drawing.h"

namespace manager::ui {

FLPillToggle::FLPillToggle(int x, int y, int w, int h, const char* leftLabel, const char* rightLabel, int fontSize)
    : Fl_Widget(x, y, w, h), left_(leftLabel ? leftLabel : ""), right_(rightLabel ? rightLabel : ""),
      fontSize_(fontSize) {}

FLPillToggle::~FLPillToggle() = default;

void FLPillToggle::draw() {
  // k is the knob's corner radius: half the knob height, which is the widget height less 3 pixels
  // above and 3 below.
  int X = x(), Y = y(), W = w(), H = h(), half = W / 2, k = (H - 6) / 2;
  drawRoundedBox(X + 1, Y + 2, W - 1, H, H / 2, 0xC8CED600);
  drawRoundedBox(X, Y, W, H, H / 2, 0xF5F7FA00);
  drawRoundedOutline(X, Y, W, H, H / 2, 0xDAE0E800);
  // With no value, a grey knob covers the left half.
  if (value == -1) {
    drawRoundedBox(X + 3, Y + 3, half - 4, H - 6, k, 0x8C8C8C00);
  } else {
    int knobX = value == 0 ? X + 3 : X + half + 1;
    drawRoundedBox(knobX + 1, Y + 5, half - 5, H - 6, k, 0x186E4600);
    drawRoundedBox(knobX, Y + 3, half - 4, H - 6, k, 0x228B5700);
  }
  // Only a segment that a click would change to gets the hover highlight.
  if (active && hovered_ != -1 && hovered_ != value)
    drawRoundedBox(hovered_ == 0 ? X + 3 : X + half + 1, Y + 3, half - 4, H - 6, k, 0xE8EEF400);
  fl_font(FL_HELVETICA_BOLD, fontSize_);
  // With no value the left label is drawn white, over the grey knob.
  fl_color(value == 0 || value == -1 ? FL_WHITE : 0x50555F00);
  fl_draw(left_.c_str(), X, Y, half, H, FL_ALIGN_CENTER);
  fl_color(value == 1 ? FL_WHITE : 0x50555F00);
  fl_draw(right_.c_str(), X + half, Y, W - half, H, FL_ALIGN_CENTER);
  if (Fl::focus() == this && active) drawFocusFrame(X, Y, W, H, H / 2, 1);
}

bool FLPillToggle::handleKey(int key) {
  // Any modifier lets the key pass on, so Shift+Left does nothing here.
  if (!active || (Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META))) return false;
  int wanted = -1;
  if (key == FL_Left) wanted = 0;
  else if (key == FL_Right) wanted = 1;
  else if (key == ' ') wanted = value == 0 ? 1 : 0;
  else return false;
  // The key is taken even when the segment is already chosen; in that case no callback runs.
  if (wanted != value && onChange_) onChange_(wanted);
  return true;
}

int FLPillToggle::handle(int event) {
  switch (event) {
    case FL_PUSH:
      if (active) {
        // Points left of x() + w() / 2 pick segment 0 and the rest pick segment 1.
        int segment = segmentAt(Fl::event_x());
        if (segment != value && onChange_) onChange_(segment);
      }
      // The push is taken even while inactive, so it is never passed on.
      return 1;
    case FL_ENTER:
    case FL_MOVE: {
      int segment = segmentAt(Fl::event_x());
      if (segment != hovered_) {
        hovered_ = segment;
        redraw();
      }
      if (event == FL_ENTER) setCursor(this, FL_CURSOR_HAND);
      return 1;
    }
    case FL_LEAVE:
      hovered_ = -1;
      redraw();
      setCursor(this, FL_CURSOR_DEFAULT);
      return 1;
    case FL_FOCUS:
      // Reached with Tab while it can be switched: the arrows or Space switch it.
      if (!active) return 0;
      redraw();
      return 1;
    case FL_UNFOCUS:
      redraw();
      return 1;
    case FL_KEYBOARD:
      return handleKey(Fl::event_key()) ? 1 : 0;
    default:
      return Fl_Widget::handle(event);
  }
}

}  // namespace manager::ui
