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
  int buttonW = px(kChoiceButtonW, sx), buttonH = px(kChoiceButtonH, sy), gap = px(kChoiceButtonGap, sx);
  if (updateAvailable) {
    makeLabel(px(65, sx), px(130, sy), px(170, sx), px(30, sy), "Current Version:", size, FL_HELVETICA, FL_ALIGN_LEFT);
    makeLabel(px(235, sx), px(130, sy), px(200, sx), px(30, sy), current_.c_str(), size, FL_HELVETICA_BOLD,
              FL_ALIGN_LEFT);
    makeLabel(px(65, sx), px(170, sy), px(170, sx), px(30, sy), "Latest Version:", size, FL_HELVETICA, FL_ALIGN_LEFT);
    makeLabel(px(235, sx), px(170, sy), px(200, sx), px(30, sy), latest_.c_str(), size, FL_HELVETICA_BOLD,
              FL_ALIGN_LEFT);
    makeLabel(px(65, sx), px(220, sy), W - px(130, sx), px(50, sy),
              "Would you like to download the latest version from our website?", size, FL_HELVETICA, FL_ALIGN_LEFT);
    int x = (W - gap - 2 * buttonW) / 2;
    cancelButton = makeCancelButton(x, px(285, sy), buttonW, buttonH, this, "cancel.png");
    yesButton = makeAcceptButton(x + buttonW + gap, px(285, sy), buttonW, buttonH, this, "yes_green.png");
  } else {
    cancelButton = makeCancelButton((W - buttonW) / 2, px(200, sy), buttonW, buttonH, this, "ok.png");
    cancelButton->highlighted = true;
    cancelButton->ringScale = sx;
  }
  end();
}

}  // namespace manager::ui
