/*
 * Checks what an FLTK window shows of its widget tree, for layout tests. Recursive walks go down
 * each group's children and pass a clip rectangle that each Fl_Scroll narrows to its view. collect
 * feeds controlsOf and overlaps, collectOutside feeds controlsOutside, and visitShown drives
 * textsCut and textsUnderControls. Label placement is worked out again with fl_measure after
 * fl_font sets the widget's own font, so the results depend on the fonts the display has. Findings
 * come back as readable lines built from typeid names, labels, tooltips and WxH+X+Y rectangles.
 */
#include "tests/manager/window/WidgetTree.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Valuator.H>
#include <FL/fl_draw.H>

#include <FL/Fl.H>

#include <algorithm>
#include <sstream>
#include <typeinfo>

#include "manager/ui/PillToggle.h"

namespace manager_window_tests {

// The intersection; for disjoint rectangles the width or height comes out zero or negative, which
// empty() treats as empty. Example: {0,0,10,10} cut {5,5,10,10} gives {5,5,5,5}; with {20,0,5,5},
// left is 20 and right is 10, so w is -10.
Rect Rect::cut(const Rect& o) const {
  int left = std::max(x, o.x), top = std::max(y, o.y);
  int right = std::min(x + w, o.x + o.w), bottom = std::min(y + h, o.y + o.h);
  return {left, top, right - left, bottom - top};
}

namespace {

// A control a click can reach: an input, a toggle, a scroll bar, or a button that does something.
bool interactive(Fl_Widget* widget) {
  // A toggle is decided by its own active member before the generic rules, so an inactive toggle
  // is left out.
  if (auto* toggle = dynamic_cast<manager::ui::FLPillToggle*>(widget)) return toggle->active;
  if (dynamic_cast<Fl_Input_*>(widget) || dynamic_cast<Fl_Valuator*>(widget)) return true;
  if (widget->as_group()) return false;
  // A button whose callback is still FLTK's default does nothing on a click, so decorative buttons
  // are not counted.
  return dynamic_cast<Fl_Button*>(widget) && widget->callback() != Fl_Widget::default_callback;
}

void collect(Fl_Widget* widget, const Rect& area, std::vector<Control>& out) {
  // Returning here also skips the recursion, so everything inside a hidden or inactive group is
  // left out.
  if (!widget->visible() || !widget->active()) return;
  // Only the part inside what the parents show is kept. A control half beyond the window edge is
  // recorded with its visible half.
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

// The kinds of widget a user acts on, whether active now or not.
bool controlKind(Fl_Widget* widget) {
  if (dynamic_cast<manager::ui::FLPillToggle*>(widget)) return true;
  if (dynamic_cast<Fl_Input_*>(widget) || dynamic_cast<Fl_Valuator*>(widget)) return true;
  if (widget->as_group()) return false;
  return dynamic_cast<Fl_Button*>(widget) && widget->callback() != Fl_Widget::default_callback;
}

std::string describe(Fl_Widget* widget) {
  std::ostringstream text;
  text << typeid(*widget).name();
  if (widget->label() && *widget->label()) text << " \"" << widget->label() << "\"";
  if (widget->tooltip()) text << " [" << widget->tooltip() << "]";
  text << " at " << Rect{widget->x(), widget->y(), widget->w(), widget->h()};
  return text.str();
}

// This is 268435456, far beyond any window coordinate, while 2 * kUnbounded and sums such as x + w
// still fit in an int.
constexpr int kUnbounded = 1 << 28;

void collectOutside(Fl_Widget* widget, const Rect& reachable, std::vector<std::string>& out) {
  // Unlike collect, inactive widgets are checked as well.
  if (!widget->visible()) return;
  Rect own{widget->x(), widget->y(), widget->w(), widget->h()};
  // A control is reported if any part of its full rectangle lies outside reachable. Its children
  // are still searched.
  if (controlKind(widget) && !own.inside(reachable)) {
    std::ostringstream text;
    text << describe(widget) << " lies outside " << reachable;
    out.push_back(text.str());
  }
  Fl_Group* group = widget->as_group();
  if (!group) return;
  Rect inner = own.cut(reachable);
  if (auto* scroll = dynamic_cast<Fl_Scroll*>(group)) {
    Rect box{scroll->x(), scroll->y(), scroll->w(), scroll->h()};
    if (scroll->scrollbar.visible()) box.w -= scroll->scrollbar.w();
    if (scroll->hscrollbar.visible()) box.h -= scroll->hscrollbar.h();
    inner = box.cut(reachable);
    // Along the direction it scrolls, its content is reached by scrolling.
    if (scroll->type() & Fl_Scroll::VERTICAL) {
      inner.y = -kUnbounded;
      inner.h = 2 * kUnbounded;
    }
    if (scroll->type() & Fl_Scroll::HORIZONTAL) {
      inner.x = -kUnbounded;
      inner.w = 2 * kUnbounded;
    }
  }
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget* child = group->child(i);
    bool bar = false;
    if (auto* scroll = dynamic_cast<Fl_Scroll*>(group)) bar = child == &scroll->scrollbar || child == &scroll->hscrollbar;
    // A scroll area's own bars lie within the area, not within its content.
    collectOutside(child, bar ? own.cut(reachable) : inner, out);
  }
}

// A label FLTK draws inside its widget, as text (not a picture).
bool drawsTextInside(Fl_Widget* widget) {
  // An empty label, or one shown with an image, is not text; groups are left out.
  if (!widget->label() || !*widget->label() || widget->image()) return false;
  if (widget->as_group()) return false;
  // A side bit without FL_ALIGN_INSIDE puts the label beside the widget. A centred label (no side
  // bits) counts as inside.
  if (!(widget->align() & FL_ALIGN_INSIDE) && (widget->align() & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT | FL_ALIGN_TOP |
                                                                   FL_ALIGN_BOTTOM)))
    return false;  // drawn beside the widget
  return dynamic_cast<Fl_Box*>(widget) || dynamic_cast<Fl_Button*>(widget);
}

// Where FLTK draws a widget's label inside it, and whether that is wider or taller than the room.
struct DrawnText {
  // at is the label's rectangle in window coordinates; why explains the overflow and is empty when
  // the text fits, which is what cut mirrors.
  Rect at;
  bool cut = false;
  std::string why;
};

DrawnText drawnText(Fl_Widget* widget) {
  Fl_Boxtype box = widget->box();
  // The room is the widget less its box frame, as the Fl::box_* offsets give it.
  int innerX = widget->x() + Fl::box_dx(box), innerW = widget->w() - Fl::box_dw(box);
  int innerY = widget->y() + Fl::box_dy(box), innerH = widget->h() - Fl::box_dh(box);
  // As Fl_Widget::draw_label: a label at a side keeps 3 pixels from it.
  int pad = innerW > 11 && (widget->align() & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT)) ? 3 : 0;
  fl_font(widget->labelfont(), widget->labelsize());
  // With FL_ALIGN_WRAP, fl_measure wraps at the given width: innerW 100 with pad 3 wraps at 94.
  // Otherwise it starts from 0 and returns the unwrapped size.
  int textW = (widget->align() & FL_ALIGN_WRAP) ? innerW - 2 * pad : 0, textH = 0;
  fl_measure(widget->label(), textW, textH, 1);  // as FLTK draws a label: "@@" is one '@'
  Fl_Align align = widget->align();
  // Example, centred: innerX 10, innerW 100, textW 60 gives x = 10 + 20 = 30. A text wider than
  // the room gets an x left of innerX, which the check below reports.
  int x = align & FL_ALIGN_LEFT ? innerX + pad
          : align & FL_ALIGN_RIGHT ? innerX + innerW - pad - textW
                                   : innerX + (innerW - textW) / 2;
  int y = align & FL_ALIGN_TOP ? innerY : align & FL_ALIGN_BOTTOM ? innerY + innerH - textH : innerY + (innerH - textH) / 2;
  DrawnText drawn;
  drawn.at = {x, y, textW, textH};
  std::ostringstream why;
  // Both axes are checked, and a second finding is joined to the first with a comma.
  if (x < innerX || x + textW > innerX + innerW)
    why << "text " << textW << " wide from " << x << " in " << innerW << " from " << innerX;
  if (y < innerY || y + textH > innerY + innerH)
    why << (why.tellp() > 0 ? ", " : "") << "text " << textH << " high from " << y << " in " << innerH << " from " << innerY;
  drawn.why = why.str();
  drawn.cut = !drawn.why.empty();
  return drawn;
}

// Every shown widget with the part of the window where it can be seen (scroll areas clip their
// content to their view).
void visitShown(Fl_Widget* widget, const Rect& clip, const std::function<void(Fl_Widget*, const Rect&)>& visit) {
  // clip is what the parents let the widget be seen in, not cut by the widget itself. Here a
  // scroll area clips to its whole box, bars included, unlike collect.
  if (!widget->visible()) return;
  visit(widget, clip);
  Fl_Group* group = widget->as_group();
  if (!group) return;
  Rect inner = clip;
  if (auto* scroll = dynamic_cast<Fl_Scroll*>(group)) inner = Rect{scroll->x(), scroll->y(), scroll->w(), scroll->h()}.cut(clip);
  for (int i = 0; i < group->children(); ++i) visitShown(group->child(i), inner, visit);
}

void visitShown(Fl_Window* window, const std::function<void(Fl_Widget*, const Rect&)>& visit) {
  Rect all{0, 0, window->w(), window->h()};
  // Children of an FLTK window use coordinates relative to it, so the whole window starts at 0,0.
  // The window itself is not visited.
  for (int i = 0; i < window->children(); ++i) visitShown(window->child(i), all, visit);
}

}  // namespace

std::vector<std::string> controlsOutside(Fl_Window* window) {
  std::vector<std::string> out;
  Rect all{0, 0, window->w(), window->h()};
  for (int i = 0; i < window->children(); ++i) collectOutside(window->child(i), all, out);
  return out;
}

std::vector<std::string> textsCut(Fl_Window* window) {
  std::vector<std::string> cut;
  visitShown(window, [&](Fl_Widget* widget, const Rect&) {
    if (auto* input = dynamic_cast<Fl_Input_*>(widget)) {
      // A read-only field shows its whole value or it is cut.
      if (!input->readonly() || input->size() == 0) return;
      fl_font(input->textfont(), input->textsize());
      int textW = static_cast<int>(fl_width(input->value()));
      // The room is the width less the box frame and 6 more pixels: w 200 with box_dw 4 gives 190.
      int room = input->w() - Fl::box_dw(input->box()) - 6;
      if (textW > room)
        cut.push_back(describe(widget) + ": value \"" + input->value() + "\" " + std::to_string(textW) +
                      " wide in a room of " + std::to_string(room));
      return;
    }
    if (!drawsTextInside(widget)) return;
    DrawnText drawn = drawnText(widget);
    if (drawn.cut) cut.push_back(describe(widget) + ": " + drawn.why);
  });
  return cut;
}

std::vector<std::string> textsUnderControls(Fl_Window* window) {
  // The controls are gathered in a first pass, so a box is compared with controls that come after
  // it in the tree as well.
  std::vector<std::pair<Fl_Widget*, Rect>> controls;
  visitShown(window, [&](Fl_Widget* widget, const Rect& clip) {
    if (controlKind(widget)) controls.emplace_back(widget, Rect{widget->x(), widget->y(), widget->w(), widget->h()}.cut(clip));
  });
  std::vector<std::string> under;
  visitShown(window, [&](Fl_Widget* widget, const Rect& clip) {
    // Only plain Fl_Box labels drawn inside count; controls' own labels are skipped.
    if (controlKind(widget) || !dynamic_cast<Fl_Box*>(widget) || !drawsTextInside(widget)) return;
    // The label is cut to where the box can be seen, so text scrolled out of the view is not
    // compared.
    Rect text = drawnText(widget).at.cut(clip);
    if (text.empty()) return;
    for (const auto& [control, shown] : controls) {
      // contains is true for the control itself and its descendants, so a box inside a control is
      // part of it.
      if (control->contains(widget)) continue;
      Rect over = text.cut(shown);
      if (over.empty()) continue;
      std::ostringstream line;
      line << "text of " << describe(widget) << " lies under " << describe(control) << " at " << over;
      under.push_back(line.str());
    }
  });
  return under;
}

// Example: {10,20,30,40} prints as 30x40+10+20.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

// This uses the same format as describe but gives the shown part rather than the full rectangle.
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
  // Each unordered pair is compared once because j starts past i: with three controls, (0,1),
  // (0,2) and (1,2).
  for (size_t i = 0; i < controls.size(); ++i)
    for (size_t j = i + 1; j < controls.size(); ++j) {
      const Control& a = controls[i];
      const Control& b = controls[j];
      if (a.shown.cut(b.shown).empty()) continue;
      // A control lying wholly inside an input's shown part belongs to the input and is not
      // reported.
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
      // A visible bar narrower than 6 pixels is reported.
      if (scroll->scrollbar.visible() && scroll->scrollbar.w() < 6)
        cut.push_back("scroll bar " + std::to_string(scroll->scrollbar.w()) + " wide");
      // The right edge less the bar's width when the bar is shown; a box reaching past it lies
      // under the bar.
      int usableRight = scroll->x() + scroll->w() - (scroll->scrollbar.visible() ? scroll->scrollbar.w() : 0);
      std::function<void(Fl_Widget*)> boxes = [&](Fl_Widget* inner) {
        if (Fl_Group* rows = inner->as_group()) {
          for (int i = 0; i < rows->children(); ++i) boxes(rows->child(i));
          return;
        }
        // Nested groups are descended like rows. Labelled boxes are measured unwrapped, starting
        // from width 0.
        if (!dynamic_cast<Fl_Box*>(inner) || !inner->label() || !*inner->label()) return;
        fl_font(inner->labelfont(), inner->labelsize());
        int textW = 0, textH = 0;
        fl_measure(inner->label(), textW, textH, 1);
        std::ostringstream where;
        where << "\"" << inner->label() << "\" " << textW << "x" << textH << " in " << inner->w() << "x" << inner->h();
        // The two checks are independent, so one box can produce two lines.
        if (textW > inner->w() || textH > inner->h()) cut.push_back(where.str());
        if (inner->x() + inner->w() > usableRight) cut.push_back(where.str() + " reaches under the scroll bar");
      };
      // The scroll area's own bars are children too and are skipped.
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
