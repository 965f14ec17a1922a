#pragma once
// Runs FLTK until the predicate holds or the time is up: false then. The tests wait for the fact
// they need (a window shown, a dialog answered) this way, never for a fixed time.
#include <FL/Fl.H>

#include <chrono>
#include <functional>

namespace gui_harness {

inline bool pumpUntil(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Fl::wait(0.02);
  }
  return true;
}

}  // namespace gui_harness
