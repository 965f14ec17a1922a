#pragma once
// The token refused a password check because its clock and the host's differ (code 48): the user
// may open the provisioning service's time-reset page.
#include <functional>
#include <string>

namespace manager {

inline const char* const kTimeResetPath = "/gui/velqor-gui/provisionproject/ResetTime.html";
inline const char* const kTimeMismatchTitle = "System Time Mismatch";
inline const char* const kTimeMismatchMessage =
    "System time mismatch detected. Click \"Yes\" to update the token time now, or \"Cancel\" to abort.";

// The page's address from the setting; empty (and a log line) when the setting is missing.
std::string timeResetUrl();

// Asks the user and opens the page on Yes; true when the page was asked for. FLTK thread.
// `openUrl` defaults to the browser.
bool handleTimeMismatch(float scaleX, float scaleY,
                        const std::function<bool(const std::string&)>& openUrl = nullptr);

}  // namespace manager
