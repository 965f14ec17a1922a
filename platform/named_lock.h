#pragma once
// Named locks shared by every process of the machine, with a time-out.
//
// A name such as "Global\Velqor_SharedDLL_Critical_Lock" maps to a lock file in a folder that every
// local user can use. Inside the process a recursive timed mutex serialises the threads (and lets
// the holding thread take the lock again, as device enumeration does); across processes an
// exclusive flock() on the file does. The kernel drops the flock of a process that dies, so a lock
// whose holder died is simply acquired by the next waiter.
//
// The two parts are independent: when another process keeps the file locked past the time-out,
// the threads of this process still take turns (acquireHold answers ThisProcess). The lock folder
// is used only when it is a real directory owned by root or by us (sticky when others may write
// to it); otherwise the lock serialises this process only and folderProblem() says why.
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

  enum class Hold {
    None,          // nothing is held: another thread of ours kept it past the time-out
    ThisProcess,   // the threads of this process are serialised; the file lock was not had
    AllProcesses,  // the whole lock is held
  };
  // Waits up to `timeout`. Unless the answer is None, the thread holds the lock (once more, when
  // it held it) and gives it back with release().
  Hold acquireHold(std::chrono::milliseconds timeout);
  // All or nothing: true when this thread now holds the whole lock; false holds nothing.
  bool acquire(std::chrono::milliseconds timeout);
  // Gives back one acquisition of the calling thread.
  void release();

  // The lock file that carries a name, e.g. /tmp/velqor-locks/Global_Velqor_SharedDLL_Critical_Lock.
  static std::string lockFilePath(const std::string& name);
  // Why the lock folder is not used (empty when it is usable or not yet looked at).
  static std::string folderProblem();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Holds a named lock for a scope, as much of it as could be had within the time-out.
class NamedLockGuard {
 public:
  NamedLockGuard(NamedLock& lock, std::chrono::milliseconds timeout)
      : lock_(lock), hold_(lock.acquireHold(timeout)) {}
  ~NamedLockGuard() {
    if (hold_ != NamedLock::Hold::None) lock_.release();
  }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

  // True when the whole lock is held.
  bool acquired() const { return hold_ == NamedLock::Hold::AllProcesses; }
  NamedLock::Hold hold() const { return hold_; }

 private:
  NamedLock& lock_;
  NamedLock::Hold hold_;
};

}  // namespace platform
