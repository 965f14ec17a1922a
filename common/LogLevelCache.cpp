#include "common/LogLevelCache.h"

#include <time.h>

#include "common/Logging.h"

int LogLevelCache::level() {
  const int64_t now = nowMs_();
  int64_t readAt = readAt_.load(std::memory_order_acquire);
  const int kept = level_.load(std::memory_order_acquire);
  if (kept != kUnknown) {
    if (now - readAt < lifetimeMs_) return kept;
    // One thread refreshes; the others go on with the level kept until it is done.
    if (!readAt_.compare_exchange_strong(readAt, now, std::memory_order_acq_rel)) return kept;
  }
  const int fresh = read_();
  if (kept == kUnknown) readAt_.store(now, std::memory_order_release);
  level_.store(fresh, std::memory_order_release);
  return fresh;
}

std::optional<int> LogLevelCache::keptLevel() const {
  const int kept = level_.load(std::memory_order_acquire);
  if (kept == kUnknown || nowMs_() - readAt_.load(std::memory_order_acquire) >= lifetimeMs_) return std::nullopt;
  return kept;
}

namespace {

// The coarse clock costs no system call and ticks often enough for a lifetime of a second.
int64_t monotonicMs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr int64_t kLevelLifetimeMs = 1000;

// Initialised at compile time and never destroyed: no start-up order, no guard that a fork could
// inherit taken, and lines logged while the process or the library goes down still find it.
LogLevelCache processLevel(readLogLevelSetting, monotonicMs, kLevelLifetimeMs);

}  // namespace

LogLevelCache& processLogLevel() { return processLevel; }
