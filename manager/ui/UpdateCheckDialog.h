#pragma once
// The outcome of the version check: the two versions and a question, or only "up to date".
#include <string>

#include "manager/ui/FLDialog.h"

namespace manager::ui {

class FLHoverButton;

class UpdateCheckDialog : public FLDialog {
 public:
  UpdateCheckDialog(const std::string& backgroundName, bool updateAvailable, const std::string& currentVersion,
                    const std::string& latestVersion, float sx, float sy);
  FLHoverButton* yesButton = nullptr;     // update available only
  FLHoverButton* cancelButton = nullptr;  // the OK button when there is no update

 private:
  std::string current_, latest_;
};

}  // namespace manager::ui
