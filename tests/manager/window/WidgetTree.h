#pragma once
// What a window shows of its FLTK widget tree: the controls a click can reach, with the part of each
// that is on the window, pairs of them that overlap, and texts of the information panel that do not
// fit their boxes.
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace manager_window_tests {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  Rect cut(const Rect& o) const;
  bool inside(const Rect& o) const { return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h; }
};

std::ostream& operator<<(std::ostream& out, const Rect& r);

struct Control {
  Fl_Widget* widget;
  Rect shown;  // what of it is on the window: cut by every group it lies in
  std::string name() const;
};

// Visible, active controls a click can reach: inputs, toggles, scroll bars, buttons that act.
std::vector<Control> controlsOf(Fl_Window* window);
// Pairs of controls that overlap; a button lying wholly inside an input (the reveal eye) is part of it.
std::vector<std::string> overlaps(Fl_Window* window);
// Controls (shown, active or not) that lie wholly or partly outside what the window shows of them:
// beyond the window's edge or cut off by a group they lie in. A scroll area's content counts as
// reachable along the direction it scrolls.
std::vector<std::string> controlsOutside(Fl_Window* window);
// Labels drawn inside their widget (boxes, buttons) and values of read-only fields that do not fit
// the room the widget gives them: the text is cut.
std::vector<std::string> textsCut(Fl_Window* window);
// Texts of boxes that lie under a control (a button drawn over them hides part of them).
std::vector<std::string> textsUnderControls(Fl_Window* window);
// Texts in the information panel's scroll area (the one at the window's top) that do not fit their
// boxes or reach under its scroll bar, and a scroll bar too thin to use.
std::vector<std::string> infoTextsCut(Fl_Window* window);

// The first visible widget of that type for which `wanted` holds, depth first.
template <class W>
W* findWidget(Fl_Widget* widget, const std::function<bool(W*)>& wanted) {
  if (!widget->visible()) return nullptr;
  if (auto* typed = dynamic_cast<W*>(widget))
    if (wanted(typed)) return typed;
  if (Fl_Group* group = widget->as_group())
    for (int i = 0; i < group->children(); ++i)
      if (W* found = findWidget<W>(group->child(i), wanted)) return found;
  return nullptr;
}

}  // namespace manager_window_tests
