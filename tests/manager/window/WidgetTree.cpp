#include "tests/manager/window/WidgetTree.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Valuator.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <sstream>
#include <typeinfo>

#include "manager/ui/PillToggle.h"

namespace manager_window_tests {

Rect Rect::cut(const Rect& o) const {
  int left = std::max(x, o.x), top = std::max(y, o.y);
  int right = std::min(x + w, o.x + o.w), bottom = std::min(y + h, o.y + o.h);
  return {left, top, right - left, bottom - top};
}

namespace {

// A control a click can reach: an input, a toggle, a scroll bar, or a button that does something.
bool interactive(Fl_Widget* widget) {
  if (auto* toggle = dynamic_cast<manager::ui::FLPillToggle*>(widget)) return toggle->active;
  if (dynamic_cast<Fl_Input_*>(widget) || dynamic_cast<Fl_Valuator*>(widget)) return true;
  if (widget->as_group()) return false;
  return dynamic_cast<Fl_Button*>(widget) && widget->callback() != Fl_Widget::default_callback;
}

void collect(Fl_Widget* widget, const Rect& area, std::vector<Control>& out) {
  if (!widget->visible() || !widget->active()) return;
  Rect own = Rect{widget->x(), widget->y(), widget->w(), widget->h()}.cut(area);
  if (own.empty()) return;
  if (interactive(widget)) out.push_back({widget, own});
  Fl_Group* group = widget->as_group();
  if (!group) return;
  Rect inner = own;
  if (auto* scroll = dynamic_cast<Fl_Scroll*>(group)) {
    // What the bars leave of it.
    Rect box{scroll->x(), scroll->y(), scroll->w(), scroll->h()};
    if (scroll->scrollbar.visible()) box.w -= scroll->scrollbar.w();
    if (scroll->hscrollbar.visible()) box.h -= scroll->hscrollbar.h();
    inner = box.cut(area);
  }
  for (int i = 0; i < group->children(); ++i) collect(group->child(i), inner, out);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

std::string Control::name() const {
  std::ostringstream text;
  text << typeid(*widget).name();
  if (widget->label() && *widget->label()) text << " \"" << widget->label() << "\"";
  if (widget->tooltip()) text << " [" << widget->tooltip() << "]";
  text << " at " << shown;
  return text.str();
}

std::vector<Control> controlsOf(Fl_Window* window) {
  std::vector<Control> out;
  Rect all{0, 0, window->w(), window->h()};
  for (int i = 0; i < window->children(); ++i) collect(window->child(i), all, out);
  return out;
}

std::vector<std::string> overlaps(Fl_Window* window) {
  std::vector<Control> controls = controlsOf(window);
  std::vector<std::string> found;
  for (size_t i = 0; i < controls.size(); ++i)
    for (size_t j = i + 1; j < controls.size(); ++j) {
      const Control& a = controls[i];
      const Control& b = controls[j];
      if (a.shown.cut(b.shown).empty()) continue;
      if (dynamic_cast<Fl_Input_*>(a.widget) && b.shown.inside(a.shown)) continue;
      if (dynamic_cast<Fl_Input_*>(b.widget) && a.shown.inside(b.shown)) continue;
      found.push_back(a.name() + " overlaps " + b.name());
    }
  return found;
}

std::vector<std::string> infoTextsCut(Fl_Window* window) {
  std::vector<std::string> cut;
  std::function<void(Fl_Widget*)> visit = [&](Fl_Widget* widget) {
    Fl_Group* group = widget->as_group();
    if (!group) return;
    auto* scroll = dynamic_cast<Fl_Scroll*>(group);
    // The information panel's scroll area lies beside the picture, at the window's top.
    if (scroll && scroll->y() < window->h() / 2) {
      if (scroll->scrollbar.visible() && scroll->scrollbar.w() < 6)
        cut.push_back("scroll bar " + std::to_string(scroll->scrollbar.w()) + " wide");
      int usableRight = scroll->x() + scroll->w() - (scroll->scrollbar.visible() ? scroll->scrollbar.w() : 0);
      std::function<void(Fl_Widget*)> boxes = [&](Fl_Widget* inner) {
        if (Fl_Group* rows = inner->as_group()) {
          for (int i = 0; i < rows->children(); ++i) boxes(rows->child(i));
          return;
        }
        if (!dynamic_cast<Fl_Box*>(inner) || !inner->label() || !*inner->label()) return;
        fl_font(inner->labelfont(), inner->labelsize());
        int textW = 0, textH = 0;
        fl_measure(inner->label(), textW, textH, 0);
        std::ostringstream where;
        where << "\"" << inner->label() << "\" " << textW << "x" << textH << " in " << inner->w() << "x" << inner->h();
        if (textW > inner->w() || textH > inner->h()) cut.push_back(where.str());
        if (inner->x() + inner->w() > usableRight) cut.push_back(where.str() + " reaches under the scroll bar");
      };
      for (int i = 0; i < scroll->children(); ++i)
        if (scroll->child(i) != &scroll->scrollbar && scroll->child(i) != &scroll->hscrollbar) boxes(scroll->child(i));
      return;
    }
    for (int i = 0; i < group->children(); ++i) visit(group->child(i));
  };
  visit(window);
  return cut;
}

}  // namespace manager_window_tests
