/*
 * Two dialogs: a confirmation whose confirm button works only while its checkbox is ticked, and a
 * settings dialog with one toggle whose state, 0 or 1, is also the dialog's result. Switching the
 * toggle on goes through askConfirmation and happens only when it returns 1; switching off asks
 * nothing. The default askConfirmation opens a modal confirmation dialog at the same scale.
 */
#include "manager/ui/SettingsDialogs.h"

#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"

namespace manager::ui {

SSOConfirmDialog::SSOConfirmDialog(float sx, float sy)
    : FLDialog(px(720, sx), px(548, sy), sx, sy, "sso_confirm_dialog.png", "SSOConfirmDialog") {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  // With both scales 1 the checkbox sits at x 112, y 420, and the buttons below it at y 464; the
  // checkbox's height is scaled by sx, like its width, so it stays square.
  int boxY = px(20, sx) + px(400, sy);
  checkbox = new FLImageButton(px(20, sx) + px(92, sx), boxY, px(26, sx), px(26, sx));
  setButtonImage(checkbox, "checkbox.png");
  checkbox->callback([](Fl_Widget*, void* d) { static_cast<SSOConfirmDialog*>(d)->toggleCheckbox(); }, this);
  int y = boxY + px(26, sx) + px(18, sy);
  ChoiceRow row = choiceRow(W, sx, sy);
  cancelButton = makeCancelButton(row.firstX, y, row.w, row.h, this, "cancel.png");
  // The confirm button starts disabled with its disabled picture, matching the unticked checkbox.
  confirmButton = makeAcceptButton(row.secondX, y, row.w, row.h, this, "confirm_disabled.png");
  confirmButton->deactivate();
  end();
}

void SSOConfirmDialog::toggleCheckbox() {
  checked_ = !checked_;
  setButtonImage(checkbox, checked_ ? "checkbox_checked.png" : "checkbox.png");
  // The confirm button's picture and whether it can be pressed both follow the tick, so it is
  // never enabled while it looks disabled.
  confirmButton->setImages(checked_ ? "confirm.png" : "confirm_disabled.png");
  if (checked_)
    confirmButton->activate();
  else
    confirmButton->deactivate();
}

SettingsDialog::SettingsDialog(float sx, float sy, const TokenInfo& info)
    : FLDialog(px(600, sx), px(292, sy), sx, sy, "settings_dialog.png", "SettingsDialog"),
      state_(static_cast<int>(info.singleSignOnEnabled)) {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  int toggleY = px(20, sx) + px(106, sy);
  toggle = new FLImageButton(px(20, sx) + px(372, sx), toggleY, px(140, sx), px(40, sy));
  toggle->callback([](Fl_Widget*, void* d) { static_cast<SettingsDialog*>(d)->pressToggle(); }, this);
  // Called before any button exists, so the result is already set if the dialog is closed
  // untouched.
  showState();
  closeButton = new FLHoverButton((W - px(kCloseButtonW, sx)) / 2, toggleY + px(40, sy) + px(48, sy),
                                  px(kCloseButtonW, sx), px(kCloseButtonH, sy), "close_button.png");
  closeButton->highlighted = true;
  closeButton->ringScale = sx;
  setDefaultButton(closeButton);
  closeButton->callback([](Fl_Widget*, void* d) { static_cast<SettingsDialog*>(d)->close(); }, this);
  end();
  // sx and sy are captured by value, since the constructor's arguments are gone by the time the
  // toggle is pressed.
  askConfirmation = [sx, sy] {
    SSOConfirmDialog confirm(sx, sy);
    return confirm.showModal();
  };
}

// The result follows the state shown, so that the dialog returns it however it closes: Close,
// Escape or the window's own close.
void SettingsDialog::showState() {
  setButtonImage(toggle, state_ == 1 ? "toggle_on.png" : "toggle_off.png");
  setResult(state_ == 1 ? 1 : 0);
}

// When the confirmation is refused, or askConfirmation is empty, the state stays 0; showState runs
// in every case, so picture and result always agree.
void SettingsDialog::pressToggle() {
  if (state_ == 1)
    state_ = 0;
  else if (askConfirmation && askConfirmation() == 1)
    state_ = 1;
  showState();
}

// Hiding is enough: showState has already set the result.
void SettingsDialog::close() { hide(); }

}  // namespace manager::ui
