/*
 * Draws a flat rounded button with a two-layer shadow below it and tracks the pointer. Entering or
 * leaving sets hovered_, asks for a redraw and switches the cursor. draw then picks the hover fill
 * and white label instead of the normal ones. Clicks, keys and focus stay with Fl_Button.
 */
#include "manager/ui/ActionBox.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include "manager/ui/Cursor.h"
#include "manager/ui/Drawing.h"

namespace manager::ui {

FLActionBox::FLActionBox(int x, int y, int w, int h, const char* label, Fl_Color fill, Fl_Color hoverFill,
                         Fl_Color labelColour, int fontSize)
    : Fl_Button(x, y, w, h, label), fill_(fill), hoverFill_(hoverFill), labelColour_(labelColour),
      fontSize_(fontSize) {
  // No FLTK box is drawn, so the rounded shapes in draw are the only background.
  box(FL_NO_BOX);
  down_box(FL_NO_BOX);
  // Reached with Tab, pressed with Space or Enter; the frame of the focus is drawn by draw().
  visible_focus(1);
  // What draw() uses, for whoever measures the label.
  labelfont(FL_HELVETICA_BOLD);
  labelsize(fontSize);
}

FLActionBox::~FLActionBox() = default;

void FLActionBox::draw() {
  int X = x(), Y = y(), W = w(), H = h();
  // Two layers, 3 and 2 pixels lower, form the shadow under the face. The face is one pixel
  // shorter, so the shadow shows along its bottom.
  drawRoundedBox(X + 1, Y + 3, W - 1, H - 1, 8, 0xD7DAE100);
  drawRoundedBox(X + 1, Y + 2, W, H, 8, 0xCDD2DA00);
  drawRoundedBox(X, Y, W, H - 1, 8, hovered_ ? hoverFill_ : fill_);
  // The light outline is drawn only when the pointer is not over the button.
  if (!hovered_) drawRoundedOutline(X, Y, W, H - 1, 8, 0xE1E4EB00);
  if (label()) {
    fl_font(FL_HELVETICA_BOLD, fontSize_);
    fl_color(hovered_ ? hoverLabelColour_ : labelColour_);
    fl_draw(label(), X, Y, W, H - 1, FL_ALIGN_CENTER);
  }
  if (showsFocus(*this)) drawFocusFrame(X, Y, W, H - 1, 8, 2);
}

int FLActionBox::handle(int event) {
  switch (event) {
    case FL_ENTER:
      hovered_ = true;
      redraw();
      setCursor(this, FL_CURSOR_HAND);
      // Returning 1 for FL_ENTER is what makes FLTK send FL_LEAVE to this button later.
      return 1;
    case FL_LEAVE:
      hovered_ = false;
      redraw();
      setCursor(this, FL_CURSOR_DEFAULT);
      return 1;
    default:
      return Fl_Button::handle(event);
  }
}

}  // namespace manager::ui
