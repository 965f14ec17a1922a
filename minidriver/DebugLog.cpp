#include "minidriver/DebugLog.h"

#include <atomic>
#include <chrono>

#include "common/Logging.h"

namespace minidriver {
namespace {

constexpr int64_t kLevelLifetimeMs = 1000;
std::atomic<int> cachedLevel{-1};
std::atomic<int64_t> levelReadAt{0};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int logLevel() {
  const int64_t now = nowMs();
  int level = cachedLevel.load(std::memory_order_relaxed);
  if (level < 0 || now - levelReadAt.load(std::memory_order_relaxed) >= kLevelLifetimeMs) {
    level = getLogLevel();
    cachedLevel.store(level, std::memory_order_relaxed);
    levelReadAt.store(now, std::memory_order_relaxed);
  }
  return level;
}

}  // namespace

void debugLine(std::string message) {
  if (logLevel() >= 3) writeLog(3, std::move(message));
}

}  // namespace minidriver
