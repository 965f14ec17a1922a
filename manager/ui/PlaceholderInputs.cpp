/*
 * Gives both input classes their rounded look and placeholder through FieldLook, which each
 * inherits beside its FLTK input. handle first lets handleField take pointer enter and leave for
 * the hover ring, then hands the event to the FLTK input. draw forces a full repaint, lets the
 * FLTK input draw, then paints the rings, the placeholder and any overlapping siblings on top.
 * wipeInput overwrites a field's text before emptying it, and the secret field runs it when
 * destroyed.
 */
#include "manager/ui/PlaceholderInputs.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/fl_draw.H>

#include <mutex>
#include <string>

#include "manager/ui/Drawing.h"

namespace manager::ui {
namespace {

void drawFieldBox(int x, int y, int w, int h, Fl_Color colour) {
  drawRoundedBox(x + 1, y + 2, w - 1, h, 10, 0xD4D8E200);
  drawRoundedBox(x, y, w, h, 10, colour);
  drawRoundedOutline(x, y, w, h, 10, 0xE2E8F000);
}

bool overlaps(const Fl_Widget* a, const Fl_Widget* b) {
  // Edges that only touch do not count as overlap.
  return a->x() < b->x() + b->w() && b->x() < a->x() + a->w() && a->y() < b->y() + b->h() && b->y() < a->y() + a->h();
}

void setupField(Fl_Input_* input) {
  registerInputBoxType();
  input->box(kFieldBox);
  input->color(FL_WHITE);
  input->textcolor(0x1F293700);
  input->textfont(FL_HELVETICA);
  // This size is only a starting value; makeInput and makeSecretInput set the text size given to
  // them afterwards.
  input->textsize(13);
}

}  // namespace

void registerInputBoxType() {
  static std::once_flag once;
  // call_once runs the registration a single time even if several threads call in. The four
  // numbers are the box's text insets: 10 left, 4 top, 20 off the width and 8 off the height.
  std::call_once(once, [] { Fl::set_boxtype(kFieldBox, drawFieldBox, 10, 4, 20, 8); });
}

void FieldLook::drawField(Fl_Input_* input) {
  int x = input->x(), y = input->y(), w = input->w(), h = input->h();
  // The corner radius follows scale: at 1.5 it is 15.
  int r = static_cast<int>(10 * scale);
  if (Fl::focus() == input) {
    drawRoundedOutline(x, y, w, h, r, 0x228B5700);
    // A second outline one pixel outside the first widens the focus ring.
    drawRoundedOutline(x - 1, y - 1, w + 2, h + 2, r + 1, 0xA0D7B900);
  } else if (hovered_) {
    drawRoundedOutline(x, y, w, h, r, 0xAFB9C800);
  }
  // The placeholder shows only while the field is empty, inside the box's text inset plus 2 pixels
  // on the left.
  if (input->size() == 0 && !placeholder_.empty()) {
    fl_color(0xA0AAB900);
    fl_font(FL_HELVETICA, input->textsize());
    Fl_Boxtype b = input->box();
    fl_draw(placeholder_.c_str(), x + Fl::box_dx(b) + 2, y + Fl::box_dy(b), w - Fl::box_dw(b) - 4, h - Fl::box_dh(b),
            FL_ALIGN_LEFT, nullptr, 0);
  }
  // A button lying on the field (the eye) stays on top.
  if (Fl_Group* parent = input->parent()) {
    for (int i = 0; i < parent->children(); ++i) {
      Fl_Widget* sibling = parent->child(i);
      if (sibling != input && sibling->visible() && overlaps(sibling, input)) sibling->draw();
    }
  }
}

int FieldLook::handleField(Fl_Input_* input, int event) {
  if (event == FL_ENTER) {
    hovered_ = true;
    input->redraw();
    return 1;
  }
  // Leave still returns -1, so the FLTK input sees it too.
  if (event == FL_LEAVE) {
    hovered_ = false;
    input->redraw();
  }
  return -1;
}

FLInputWithPlaceholder::FLInputWithPlaceholder(int x, int y, int w, int h, const char* placeholder)
    : Fl_Input(x, y, w, h), FieldLook(placeholder) {
  setupField(this);
}

FLInputWithPlaceholder::~FLInputWithPlaceholder() = default;

void FLInputWithPlaceholder::draw() {
  // Marking all damage makes the FLTK input repaint the whole box before the rings and placeholder
  // are added again.
  damage(FL_DAMAGE_ALL);
  Fl_Input::draw();
  drawField(this);
}

int FLInputWithPlaceholder::handle(int event) {
  int handled = handleField(this, event);
  if (handled >= 0) return handled;
  handled = Fl_Input::handle(event);
  // Focus changes and keys redraw the field, so the ring and placeholder follow the new state.
  if (event == FL_FOCUS || event == FL_UNFOCUS || event == FL_KEYBOARD) redraw();
  return handled;
}

FLSecretInputWithPlaceholder::FLSecretInputWithPlaceholder(int x, int y, int w, int h, const char* placeholder)
    : Fl_Secret_Input(x, y, w, h), FieldLook(placeholder) {
  setupField(this);
}

FLSecretInputWithPlaceholder::~FLSecretInputWithPlaceholder() { wipeInput(this); }

void FLSecretInputWithPlaceholder::draw() {
  damage(FL_DAMAGE_ALL);
  Fl_Secret_Input::draw();
  drawField(this);
}

int FLSecretInputWithPlaceholder::handle(int event) {
  int handled = handleField(this, event);
  if (handled >= 0) return handled;
  handled = Fl_Secret_Input::handle(event);
  if (event == FL_FOCUS || event == FL_UNFOCUS || event == FL_KEYBOARD) redraw();
  return handled;
}

FLInputWithPlaceholder* makeInput(int x, int y, int w, int h, const char* placeholder, int textSize, float scale) {
  auto* input = new FLInputWithPlaceholder(x, y, w, h, placeholder);
  input->textsize(textSize);
  input->scale = scale;
  return input;
}

FLSecretInputWithPlaceholder* makeSecretInput(int x, int y, int w, int h, const char* placeholder, int textSize,
                                              float scale) {
  auto* input = new FLSecretInputWithPlaceholder(x, y, w, h, placeholder);
  input->textsize(textSize);
  input->scale = scale;
  // Secret fields hold at most 63 characters.
  input->maximum_size(63);
  return input;
}

void wipeInput(Fl_Input_* input) {
  // Wiping is no edit: the field's change callback stays quiet.
  Fl_When when = input->when();
  input->when(FL_WHEN_NEVER);
  int length = input->size();
  if (length > 0) {
    // Replacing in place overwrites FLTK's buffer before it is released; the second replacement
    // overwrites the undo copy the first one kept of the secret.
    std::string blanks(static_cast<size_t>(length), ' ');
    input->replace(0, length, blanks.c_str(), length);
    input->replace(0, length, blanks.c_str(), length);
  }
  // Restoring the saved when afterwards makes later edits call back as before.
  input->value("");
  input->when(when);
}

}  // namespace manager::ui
