#include "manager/ui/FormControls.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "manager/ui/Drawing.h"
#include "manager/ui/LiteralText.h"

namespace manager::ui {
namespace {

constexpr Fl_Color kTextColour = 0x1F293700;

bool plainKey() { return !(Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)); }

int arrowStep(int key) {
  if (key == FL_Down || key == FL_Right) return 1;
  if (key == FL_Up || key == FL_Left) return -1;
  return 0;
}

// Runs `changed` when the button's value moved during the event (a radio partner's value falls
// without an event of its own; the picked one reports).
template <class Button>
int handleToggle(Button& button, int event, const std::function<int(int)>& base) {
  char before = button.value();
  int handled = base(event);
  if (button.value() != before && button.changed) button.changed();
  if (event == FL_FOCUS || event == FL_UNFOCUS) button.redraw();
  return handled;
}

template <class Button>
void setupToggle(Button& button, int textSize) {
  button.box(FL_FLAT_BOX);
  button.color(FL_WHITE);
  button.down_box(button.type() == FL_RADIO_BUTTON ? FL_ROUND_DOWN_BOX : FL_DOWN_BOX);
  button.selection_color(kFocusFrameColour);
  button.labelsize(textSize);
  button.labelcolor(kTextColour);
  button.visible_focus(1);
}

}  // namespace

FLFormChoice::FLFormChoice(int x, int y, int w, int h, int textSize) : Fl_Choice(x, y, w, h) {
  box(kFieldBox);
  down_box(FL_FLAT_BOX);
  color(FL_WHITE);
  textsize(textSize);
  textfont(FL_HELVETICA);
  textcolor(kTextColour);
  labelsize(textSize);
  labelcolor(kTextColour);
  visible_focus(1);
}

int FLFormChoice::addEntry(const std::string& text) {
  // The menu reads '/', '&' and '_' as its own marks in a text it is given to parse: the entry is
  // made first and its label set after, '&' and '@' doubled for the list's drawing.
  int at = add("x", 0, nullptr, nullptr, 0);
  std::string label;
  for (char c : literalLabel(text)) {
    label += c;
    if (c == '&') label += c;
  }
  entries_.push_back(text);
  replace(at, label.c_str());
  return at;
}

void FLFormChoice::step(int by) {
  int last = size() - 2;  // size() counts the menu's end mark
  int index = std::min(std::max(value() + by, 0), last);
  if (index == value()) return;
  value(index);
  redraw();
  do_callback();
}

int FLFormChoice::handle(int event) {
  if (event == FL_KEYBOARD && Fl::focus() == this && plainKey()) {
    if (int by = arrowStep(Fl::event_key())) {
      step(by);
      return 1;
    }
  }
  int handled = Fl_Choice::handle(event);
  if (event == FL_FOCUS || event == FL_UNFOCUS) redraw();
  return handled;
}

// FLTK 1.3 draws a choice's face as a fixed down box; this one draws the field's face with the
// chosen name and the arrow on it.
void FLFormChoice::draw() {
  draw_box(box(), color());
  int arrow = std::max(4, h() / 6);
  int ax = x() + w() - Fl::box_dx(box()) - 2 * arrow, ay = y() + (h() - arrow) / 2;
  fl_color(active_r() ? textcolor() : fl_inactive(textcolor()));
  fl_polygon(ax - arrow, ay, ax + arrow, ay, ax, ay + arrow);
  if (value() >= 0 && value() < static_cast<int>(entries_.size())) {
    fl_font(textfont(), textsize());
    int left = Fl::box_dx(box()) + 6;
    fl_push_clip(x() + left, y(), w() - left - 4 * arrow, h());
    fl_draw(entry(value()).c_str(), x() + left, y(), w() - left - 4 * arrow, h(), FL_ALIGN_LEFT, nullptr, 0);
    fl_pop_clip();
  }
  if (showsFocus(*this)) drawFocusFrame(x(), y(), w(), h(), 10, 2);
}

FLFormCheck::FLFormCheck(int x, int y, int w, int h, const char* label, int textSize)
    : Fl_Check_Button(x, y, w, h, label) {
  setupToggle(*this, textSize);
}

int FLFormCheck::handle(int event) {
  return handleToggle(*this, event, [this](int e) { return Fl_Check_Button::handle(e); });
}

void FLFormCheck::draw() {
  drawWithoutFltkFocusFrame([this] { Fl_Check_Button::draw(); });
  if (showsFocus(*this)) drawFocusFrame(x(), y(), w(), h(), 6, 0);
}

FLFormRadio::FLFormRadio(int x, int y, int w, int h, const char* label, int textSize)
    : Fl_Round_Button(x, y, w, h, label) {
  type(FL_RADIO_BUTTON);
  setupToggle(*this, textSize);
}

int FLFormRadio::handle(int event) {
  // The partners are one stop of Tab, at the chosen one: Tab and shift+Tab leave the group, and no
  // key moves the keyboard to a partner without choosing it.
  bool byKey = Fl::event_key() == FL_Tab || arrowStep(Fl::event_key()) != 0;
  if (event == FL_FOCUS && !value() && byKey) return 0;
  if (event == FL_KEYBOARD && Fl::focus() == this && plainKey()) {
    if (int by = arrowStep(Fl::event_key())) {
      choosePartner(by);
      return 1;  // at the last partner the arrow stays in the group
    }
  }
  return handleToggle(*this, event, [this](int e) { return Fl_Round_Button::handle(e); });
}

void FLFormRadio::choosePartner(int by) {
  Fl_Group* partners = parent();
  if (!partners) return;
  for (int at = partners->find(this) + by; at >= 0 && at < partners->children(); at += by) {
    auto* partner = dynamic_cast<FLFormRadio*>(partners->child(at));
    if (!partner || !partner->visible_r() || !partner->active_r()) continue;
    partner->setonly();
    partner->take_focus();
    if (partner->changed) partner->changed();
    partner->do_callback();
    return;
  }
}

void FLFormRadio::draw() {
  drawWithoutFltkFocusFrame([this] { Fl_Round_Button::draw(); });
  if (showsFocus(*this)) drawFocusFrame(x(), y(), w(), h(), 6, 0);
}

FLCountField::FLCountField(int x, int y, int w, int h, int low, int high, int textSize, float scale)
    : FLInputWithPlaceholder(x, y, w, h, ""), low_(low), high_(high) {
  type(FL_INT_INPUT);
  textsize(textSize);
  labelsize(textSize);
  labelcolor(kTextColour);
  this->scale = scale;
  maximum_size(static_cast<int>(std::to_string(high).size()));
  setCount(low);
}

int FLCountField::count() const {
  long shown = value() && *value() ? std::strtol(value(), nullptr, 10) : low_;
  return static_cast<int>(std::min<long>(std::max<long>(shown, low_), high_));
}

void FLCountField::setCount(int count) {
  value(std::to_string(std::min(std::max(count, low_), high_)).c_str());
  redraw();
}

int FLCountField::handle(int event) {
  if (event == FL_KEYBOARD && Fl::focus() == this && plainKey()) {
    int key = Fl::event_key();
    if (key == FL_Up || key == FL_Down) {
      setCount(count() + (key == FL_Up ? 1 : -1));
      position(size(), 0);
      return 1;
    }
  }
  return FLInputWithPlaceholder::handle(event);
}

}  // namespace manager::ui
