#pragma once
// Tab follows the order of a group's children. The window's panels are built and rebuilt in any
// order, so its children are put back in reading order: the left column top to bottom, then the
// right one, and last the title bar's controls above the content.
class Fl_Group;

namespace manager::window {

// Reorders the window's direct children (stable; nothing moves when the order is right already).
// rightColumnX: where the right column starts; contentTop: where the content below the title bar
// starts.
void orderForReading(Fl_Group& window, int rightColumnX, int contentTop);

}  // namespace manager::window
