#pragma once
// Polls a fact until it holds. The bound is a safety net for a program that never gets there, set
// far above what a sanitizer build needs on two busy cores: a wait ends as soon as its fact holds.
#include <chrono>
#include <functional>
#include <thread>

namespace gui_harness {

constexpr int kSafetyBoundMs = 120000;

inline bool waitUntil(const std::function<bool()>& fact, int timeoutMs = kSafetyBoundMs, int pollMs = 50) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (fact()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

}  // namespace gui_harness
