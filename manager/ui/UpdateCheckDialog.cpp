/*
 * Builds the dialog that reports a version check. With an update available the dialog is 400
 * design units tall and shows both versions, a question, and Cancel and Yes buttons placed by
 * choiceRow. Otherwise it is 325 tall and has one centred OK button. The labels are made from the
 * dialog's own copies of the versions, not from the caller's strings.
 */
#include "manager/ui/UpdateCheckDialog.h"

#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"

namespace manager::ui {

UpdateCheckDialog::UpdateCheckDialog(const std::string& backgroundName, bool updateAvailable,
                                     const std::string& currentVersion, const std::string& latestVersion, float sx,
                                     float sy)
    : FLDialog(px(500, sx), px(updateAvailable ? 400 : 325, sy), sx, sy, backgroundName, "UpdateCheckDialog"),
      current_(currentVersion), latest_(latestVersion) {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  int size = scaledFont(20, sy);
  ChoiceRow row = choiceRow(W, sx, sy);
  if (updateAvailable) {
    makeLabel(px(65, sx), px(130, sy), px(170, sx), px(30, sy), "Current Version:", size, FL_HELVETICA, FL_ALIGN_LEFT);
    makeLabel(px(235, sx), px(130, sy), px(200, sx), px(30, sy), current_, size, FL_HELVETICA_BOLD,
              FL_ALIGN_LEFT);
    makeLabel(px(65, sx), px(170, sy), px(170, sx), px(30, sy), "Latest Version:", size, FL_HELVETICA, FL_ALIGN_LEFT);
    makeLabel(px(235, sx), px(170, sy), px(200, sx), px(30, sy), latest_, size, FL_HELVETICA_BOLD,
              FL_ALIGN_LEFT);
    makeLabel(px(65, sx), px(220, sy), W - px(130, sx), px(50, sy),
              "Would you like to download the latest version from our website?", size, FL_HELVETICA, FL_ALIGN_LEFT);
    cancelButton = makeCancelButton(row.firstX, px(285, sy), row.w, row.h, this, "cancel.png");
    yesButton = makeAcceptButton(row.secondX, px(285, sy), row.w, row.h, this, "yes_green.png");
  } else {
    // The OK button is stored in cancelButton and centred. For example, a 500-pixel window and a
    // 150-pixel button put it at x 175.
    cancelButton = makeCancelButton((W - row.w) / 2, px(200, sy), row.w, row.h, this, "ok.png");
    // It is drawn highlighted, with its ring at the dialog's scale. As the default button, it is
    // the one Enter presses.
    cancelButton->highlighted = true;
    cancelButton->ringScale = sx;
    setDefaultButton(cancelButton);
  }
  end();
}

}  // namespace manager::ui
