#include "manager/window/ReadingOrder.h"

#include <FL/Fl_Group.H>

#include <algorithm>
#include <climits>
#include <vector>

namespace manager::window {
namespace {

// Where a control is read: a group by its highest shown control (a tall panel's buttons stand
// below the list above them), anything else by its own top. A control counts no higher than its
// group's own top: rows scrolled out above a list's view would otherwise move the list's place
// with every scroll, and a Tab round that scrolls would pass some controls twice.
int readingTop(Fl_Widget& widget) {
  Fl_Group* group = widget.as_group();
  if (!group || group->as_window()) return widget.y();
  int top = INT_MAX;
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget* child = group->child(i);
    if (child->visible()) top = std::min(top, std::max(group->y(), readingTop(*child)));
  }
  return top == INT_MAX ? widget.y() : top;
}

struct Place {
  int band;  // 0 the left column, 1 the right one, 2 the title bar
  int top;
  int left;
};

Place placeOf(Fl_Widget& widget, int rightColumnX, int contentTop) {
  int band = widget.y() < contentTop ? 2 : (widget.x() >= rightColumnX ? 1 : 0);
  return {band, readingTop(widget), widget.x()};
}

bool before(const Place& a, const Place& b) {
  if (a.band != b.band) return a.band < b.band;
  if (a.top != b.top) return a.top < b.top;
  return a.left < b.left;
}

}  // namespace

void orderForReading(Fl_Group& window, int rightColumnX, int contentTop) {
  struct Entry {
    Fl_Widget* widget;
    Place place;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < window.children(); ++i)
    entries.push_back({window.child(i), placeOf(*window.child(i), rightColumnX, contentTop)});
  std::vector<Entry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return before(a.place, b.place); });
  bool same = std::equal(entries.begin(), entries.end(), sorted.begin(),
                         [](const Entry& a, const Entry& b) { return a.widget == b.widget; });
  if (same) return;
  for (int i = 0; i < static_cast<int>(sorted.size()); ++i) window.insert(*sorted[static_cast<size_t>(i)].widget, i);
}

}  // namespace manager::window
