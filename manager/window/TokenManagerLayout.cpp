// Where the left column's panels sit against the device list. The list grows with every token
// connected; a panel placed by its design value alone would then lie under the list's entries, and
// a click meant for an entry would reach the panel's control instead (or a control would hide).
// So every panel starts at least 8 design units below the list, and moves when the list changes.
#include <FL/Fl_Group.H>

#include <algorithm>

#include "manager/ui/DialogParts.h"
#include "manager/ui/HoverButtons.h"
#include "manager/window/TokenManager.h"

namespace manager::window {

using ui::px;

int TokenManager::belowDeviceList(int y) const {
  if (!deviceListGroup_) return y;
  return std::max(y, deviceListGroup_->y() + deviceListGroup_->h() + px(8, scaleY_));
}

int TokenManager::deviceListRoom() const {
  // The tallest panel of the column: the user's five option buttons with a finger enrolled.
  constexpr int kTallestPanelButtons = 5;
  int tallest = kTallestPanelButtons * buttonHeight_ + (kTallestPanelButtons - 1) * px(20, scaleY_);
  int listTop = topY_ + px(120, scaleY_);
  int columnBottom = h() - px(30, scaleY_);
  return columnBottom - tallest - px(8, scaleY_) - listTop;
}

int TokenManager::optionsTop() const { return belowDeviceList(topY_ + px(200, scaleY_)); }

int TokenManager::loginPanelTop() const {
  int centred = topY_ + (h() - topY_ - 3 * buttonHeight_ - px(70, scaleY_)) / 2;
  return belowDeviceList(centred);
}

void TokenManager::placeLoginPanel() {
  if (!loginGroup_) return;
  int top = loginPanelTop();
  if (top == loginGroup_->y()) return;
  loginGroup_->position(loginGroup_->x(), top);  // its controls move with it
  redraw();
}

Fl_Group* TokenManager::shownOptionsGroup() const { return userOptionsGroup_ ? userOptionsGroup_ : adminOptionsGroup_; }

void TokenManager::placeOptionButtons() {
  Fl_Group* group = shownOptionsGroup();
  if (!group) return;
  int y = belowDeviceList(optionsTop() + optionsOffset_);
  for (int i = 0; i < group->children(); ++i) {
    group->child(i)->position(leftX_, y);
    y += buttonHeight_ + px(20, scaleY_);
  }
  redraw();
}

ui::FLHoverButton* TokenManager::addOptionButton(Fl_Group* group, const std::string& picture,
                                                 void (TokenManager::*action)()) {
  // Placed by its index: a message box shown between two buttons may have seen the list change.
  int y = belowDeviceList(optionsTop() + optionsOffset_) + group->children() * (buttonHeight_ + px(20, scaleY_));
  group->begin();
  auto* button = new ui::FLHoverButton(leftX_, y, leftWidth_, buttonHeight_, picture);
  group->end();
  OptionBinding& binding = optionBindings_[picture];
  binding = {this, action};
  button->callback([](Fl_Widget*, void* data) {
    auto* bound = static_cast<OptionBinding*>(data);
    if (bound->action) (bound->window->*(bound->action))();
  }, &binding);
  return button;
}

}  // namespace manager::window
