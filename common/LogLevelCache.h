#pragma once
// The log threshold as the logging functions consult it for every line: the setting is read at
// most once per lifetime (a second in the process-wide cache) rather than for every line, so a
// busy caller pays no file access per line, and a changed setting still takes effect within that
// time. Lock-free, so a fork in the middle of a refresh leaves the child a usable cache.
#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>

class LogLevelCache {
 public:
  using Reader = int (*)();
  using Clock = int64_t (*)();  // milliseconds on a clock that never goes back

  constexpr LogLevelCache(Reader read, Clock nowMs, int64_t lifetimeMs) : read_(read), nowMs_(nowMs), lifetimeMs_(lifetimeMs) {}
  LogLevelCache(const LogLevelCache&) = delete;
  LogLevelCache& operator=(const LogLevelCache&) = delete;

  // The level last read, or a fresh reading when none was kept or it is older than the lifetime.
  int level();
  // The level last read while it is younger than the lifetime, else nullopt; never reads the
  // setting (which takes locks), so it may be asked from code that must not wait for any.
  std::optional<int> keptLevel() const;
  // The next level() reads the setting afresh.
  void forget() { level_.store(kUnknown, std::memory_order_release); }

 private:
  // Every real level is a signed 8-bit number.
  static constexpr int kUnknown = INT_MIN;

  const Reader read_;
  const Clock nowMs_;
  const int64_t lifetimeMs_;
  std::atomic<int> level_{kUnknown};
  std::atomic<int64_t> readAt_{0};
};

// The process-wide threshold behind getLogLevel(): the registry read, a second at a time.
LogLevelCache& processLogLevel();
