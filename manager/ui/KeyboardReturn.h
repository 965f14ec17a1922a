#pragma once
// Gives the keyboard back to the window a nested one was opened from. Without a window manager
// nothing moves the X input focus or FLTK's focus back when a nested window closes: the keys then
// reach no control of the window below (only Escape, which FLTK routes to the window itself). The
// return is taken when the nested window opens and given back once it has closed.
#include <FL/Fl.H>

namespace manager::ui {

class KeyboardReturn {
 public:
  // Remembers the control that has the keyboard now, where it stands, and its window.
  KeyboardReturn();
  KeyboardReturn(const KeyboardReturn&) = delete;
  KeyboardReturn& operator=(const KeyboardReturn&) = delete;

  // The window gets the X input focus and FLTK's focus goes to the remembered control or, when
  // that one is gone or can no longer act (a panel built again meanwhile), to the control nearest
  // to where it stood.
  // Nothing happens when the window is gone, hidden, or another modal window holds the keyboard.
  // Gives the window it acted on, else null.
  Fl_Window* giveBack();

 private:
  Fl_Widget_Tracker control_;
  Fl_Widget_Tracker window_;
  int centreX_ = 0, centreY_ = 0;  // the control's centre in its window
};

// The X input focus to a shown window of this program (nothing while it is not viewable).
void focusNativeWindow(Fl_Window& window);

// Gives the keyboard to the window's control nearest to the point (window coordinates) that can
// take it; the window itself holds it when none can. Gives whether a control took it.
bool focusNearest(Fl_Window& window, int x, int y);

}  // namespace manager::ui
