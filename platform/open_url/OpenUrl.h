#pragma once
// Opening a web address in the user's browser: `xdg-open` started directly (posix_spawnp, no
// shell), so nothing in the address is ever read as a command. VELQOR_OPEN_URL_COMMAND names
// another program to start in its place (tests put a recording stub there).
#include <string>

namespace platform {

// The address as it is opened: one that starts with neither "http://" nor "https://" gets
// "https://" in front, so no other scheme and no option-like text ever reaches the browser.
std::string webAddress(const std::string& address);

// Starts the browser on webAddress(address) without waiting for it; true when it was started.
bool openUrl(const std::string& address);

}  // namespace platform
