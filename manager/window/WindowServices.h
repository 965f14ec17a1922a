#pragma once
// What the token-manager window takes from outside besides the core library: the fingerprint
// management dialog, which lives in its own piece. An empty hook means it is not part of this
// build: the window logs that and goes on.
#include <functional>
#include <string>

namespace manager::window {

struct WindowServices {
  // The fingerprint management dialog; 1 when fingers changed.
  std::function<int(const std::string& serial, float scaleX, float scaleY)> manageFingerprints;
};

}  // namespace manager::window
