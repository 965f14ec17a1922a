#pragma once
// Gives the keyboard back to the window a nested one was opened from. Without a window manager
// nothing moves the X input focus or FLTK's focus back when a nested window closes: the keys then
// reach no control of the window below (only Escape, which FLTK routes to the window itself). The
// return is taken when the nested window opens and given back once it has closed.
#include <FL/Fl.H>

namespace manager::ui {

class KeyboardReturn {
 public:
  // Remembers the control that has the keyboard now and its window.
  KeyboardReturn();
  KeyboardReturn(const KeyboardReturn&) = delete;
  KeyboardReturn& operator=(const KeyboardReturn&) = delete;

  // The window gets the X input focus and FLTK's focus goes to the remembered control, or to the
  // window's first control that takes the keyboard when that one is gone or can no longer act.
  // Nothing happens when the window is gone, hidden, or another modal window holds the keyboard.
  // Gives the window it acted on, else null.
  Fl_Window* giveBack();

 private:
  Fl_Widget_Tracker control_;
  Fl_Widget_Tracker window_;
};

// The X input focus to a shown window of this program (nothing while it is not viewable).
void focusNativeWindow(Fl_Window& window);

}  // namespace manager::ui
