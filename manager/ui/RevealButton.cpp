/*
 * Switches a password field between hidden and shown text together with the eye picture on a
 * button placed inside the field's right end. attachRevealButton builds the borderless button,
 * shows the closed eye and hands back the state that the button's callback points to, so that
 * state has to live as long as the button can be pressed. resetRevealButton sets only the flag and
 * the closed eye.
 */
#include "manager/ui/RevealButton.h"

#include <FL/Fl_Image.H>
#include <FL/Fl_Input_.H>

#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"

namespace manager::ui {
namespace {

void showEye(Fl_Widget* button, const char* name, float scale) {
  delete button->image();
  // The icon is a square of 18 pixels scaled: a scale of 1.5 gives 27 by 27.
  int side = static_cast<int>(18 * scale);
  button->image(ImageCache::instance().getScaled(imagesFolder() + name, side, side, true));
  button->redraw();
}

}  // namespace

void RevealButton::toggle() {
  revealed = !revealed;
  // In FLTK the read-only flag is kept among the input's type bits, which input_type replaces, so
  // it is read first and put back after.
  int readOnly = input->readonly();
  showEye(button, revealed ? "eye_open.png" : "eye_closed.png", iconScale);
  input->input_type(revealed ? FL_NORMAL_INPUT : FL_SECRET_INPUT);
  input->readonly(readOnly);
  input->redraw();
  button->redraw();
}

std::unique_ptr<RevealButton> attachRevealButton(Fl_Input_* input, int x, int y, int w, int h, float scaleX,
                                                 float scaleY) {
  auto state = std::make_unique<RevealButton>();
  state->input = input;
  state->iconScale = scaleY;
  // The button sits 4 scaled pixels in from the input's right edge and 4 from its top and bottom:
  // x 10, width 200, both scales 1 give x 174, width 32.
  state->button = new FLHandCursorButton(static_cast<int>(x + w - 4 * scaleY - 32 * scaleX),
                                         static_cast<int>(y + 4 * scaleY), static_cast<int>(32 * scaleX),
                                         static_cast<int>(h - 8 * scaleY));
  state->button->box(FL_NO_BOX);
  state->button->down_box(FL_NO_BOX);
  // The button never takes the keyboard focus, so Tab passes it by.
  state->button->visible_focus(0);
  showEye(state->button, "eye_closed.png", scaleY);
  state->button->callback([](Fl_Widget*, void* data) { static_cast<RevealButton*>(data)->toggle(); }, state.get());
  return state;
}

void resetRevealButton(Fl_Widget* button, bool& revealed, float scale) {
  revealed = false;
  showEye(button, "eye_closed.png", scale);
}

}  // namespace manager::ui
