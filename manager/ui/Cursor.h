#pragma once
// Sets the pointer shape on the widget's window, when it has one.
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

namespace manager::ui {

inline void setCursor(Fl_Widget* widget, Fl_Cursor cursor) {
  if (Fl_Window* window = widget->window()) window->cursor(cursor);
}

}  // namespace manager::ui
