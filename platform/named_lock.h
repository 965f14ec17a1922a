#pragma once
// Named locks shared by every process of the machine, with a time-out.
//
// A name such as "Global\Velqor_SharedDLL_Critical_Lock" maps to a lock file in a folder that every
// local user can use. Inside the process a recursive timed mutex serialises the threads (and lets
// the holding thread take the lock again, as device enumeration does); across processes an
// exclusive flock() on the file does. The kernel drops the flock of a process that dies, so a lock
// whose holder died is simply acquired by the next waiter.
#include <chrono>
#include <memory>
#include <string>

namespace platform {

class NamedLock {
 public:
  explicit NamedLock(const std::string& name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Waits up to `timeout`; true when this thread now holds the lock (once more, when it held it).
  bool acquire(std::chrono::milliseconds timeout);
  // Gives back one acquisition of the calling thread.
  void release();

  // The lock file that carries a name, e.g. /tmp/velqor-locks/Global_Velqor_SharedDLL_Critical_Lock.
  static std::string lockFilePath(const std::string& name);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Holds a named lock for a scope when it could be had within the time-out.
class NamedLockGuard {
 public:
  NamedLockGuard(NamedLock& lock, std::chrono::milliseconds timeout)
      : lock_(lock), acquired_(lock.acquire(timeout)) {}
  ~NamedLockGuard() {
    if (acquired_) lock_.release();
  }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

  bool acquired() const { return acquired_; }

 private:
  NamedLock& lock_;
  bool acquired_;
};

}  // namespace platform
