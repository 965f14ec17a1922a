/*
 * Builds the time-reset address from the setting and a fixed path, asks the user, and on Yes opens
 * it through the given opener or the platform's browser.
 */
#include "manager/TimeReset.h"

#include "common/Logging.h"
#include "manager/ServiceSettings.h"
#include "manager/ui/MessageDialogs.h"
#include "platform/open_url/OpenUrl.h"

namespace manager {

std::string timeResetUrl() {
  std::string base = timeResetPageBase();
  if (base.empty()) {
    logError(std::string("Time reset page not configured: setting ") + kTimeResetPageBaseSetting + " is missing");
    return "";
  }
  return base + kTimeResetPath;
}

bool handleTimeMismatch(float scaleX, float scaleY, const std::function<bool(const std::string&)>& openUrl) {
  ui::CustomConfirmDialog dialog(scaleX, scaleY, kTimeMismatchTitle, kTimeMismatchMessage);
  // Any answer other than 1 is a refusal.
  if (dialog.showModal() != 1) return false;
  std::string url = timeResetUrl();
  // A Yes with no configured page still returns true, although nothing is opened.
  if (url.empty()) return true;
  if (openUrl) openUrl(url);
  else platform::openUrl(url);
  return true;
}

}  // namespace manager
