#pragma once
// The eye button on a password field: shows the typed text and hides it again.
#include <memory>

class Fl_Input_;
class Fl_Widget;

namespace manager::ui {

class FLHandCursorButton;

struct RevealButton {
  FLHandCursorButton* button = nullptr;  // owned by the dialog's group
  Fl_Input_* input = nullptr;
  bool revealed = false;
  float iconScale = 1.0f;
  void toggle();
};

// x, y, w, h are the input's. The state lives as long as the returned pointer.
std::unique_ptr<RevealButton> attachRevealButton(Fl_Input_* input, int x, int y, int w, int h, float scaleX,
                                                 float scaleY);
// Back to hidden text with the closed eye (a field shown again).
void resetRevealButton(Fl_Widget* button, bool& revealed, float scale);

}  // namespace manager::ui
