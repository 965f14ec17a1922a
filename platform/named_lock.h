#pragma once
// Named locks shared by every process of the user, with a time-out.
//
// A name such as "Global\Velqor_SharedDLL_Critical_Lock" maps to a lock file in each of the user's
// lock folders (platform/lock_folder.h: folders only that user can create files in, so that no
// other local user can hold the lock or make it go unheld). Inside the process a recursive timed
// mutex serialises the threads (and lets the holding thread take the lock again, as device
// enumeration does); across processes the kernel's lock on each file does (platform/lock_file.h:
// flock, which older versions took on the same files too). Nothing is kept in the files: whatever
// they hold, a lock is free when no live process holds it, and the lock of a holder that died is
// free at once. A waiter sleeps until the holder lets go (which touches the file) or the time-out
// passes, whoever holds the file.
//
// The folders are found once and checked at every acquisition with a few stat calls
// (platform/lock_folder.h says when they are looked for again); an acquisition whose files are
// open takes no new descriptor; a lock file that was removed or replaced while it was open, or
// whose folder went, is opened again.
//
// A wait gives up only on a holder that makes no progress: the time-out is a patience, started
// afresh whenever the lock moves on (a holder lets go) or its holder shows it is working (each
// nested hold is a step of the turn and shows it: in this process to its waiting threads, to the
// other processes by touching the files). So however many turns come first, a waiter waits while
// they keep moving, and only a stopped or hung holder makes it give up. The threads of this
// process get their turns in the order they came.
//
// The two parts are independent: when another process keeps the lock past the time-out, the
// threads of this process still take turns (acquireHold answers ThisProcess), and each nested hold
// of that turn tries for the other processes again, without waiting. A folder whose lock file
// cannot be made (another user filled /tmp) is left out of the acquisition while the file is held
// in a folder every process of the user meets (platform/lock_folder.h); when no private folder or
// no such file can be had, nothing is held (Unavailable). A forked child holds nothing
// of what its parent held, and keeps none of it held once the parent is gone; whatever the
// parent's threads were doing at the fork, the child's first lock starts its state afresh.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class NamedLock {
 public:
  explicit NamedLock(const std::string& name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  enum class Hold {
    None,          // nothing is held: another thread of ours kept it past the time-out
    Unavailable,   // nothing is held: no private lock file can be had (see takeFolderNotes)
    ThisProcess,   // the threads of this process are serialised; another process kept the file
    AllProcesses,  // the whole lock is held
  };
  static bool holdsSomething(Hold hold) { return hold == Hold::ThisProcess || hold == Hold::AllProcesses; }

  // Waits while the lock moves on, giving up once it did not for `timeout`. When
  // holdsSomething(answer), the thread holds the lock (once more, when it held it) and gives it
  // back with release(). A thread that holds it already never waits. An exception (no memory)
  // leaves nothing taken.
  Hold acquireHold(std::chrono::milliseconds timeout);
  // All or nothing: true when this thread now holds the whole lock; false holds nothing.
  bool acquire(std::chrono::milliseconds timeout);
  // Gives back one acquisition of the calling thread.
  void release();

  // The first of the folders this process's locks go to now (made when missing); empty when there
  // is none.
  static std::string lockFolder();
  // The lock file that carries a name, e.g. /tmp/velqor-locks-1000/Global_Velqor_SharedDLL_Critical_Lock.
  static std::string lockFilePath(const std::string& name);
  // Why folders were passed over or none was had, each reason once per process: what was not
  // given out before.
  static std::vector<std::string> takeFolderNotes();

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
    if (NamedLock::holdsSomething(hold_)) lock_.release();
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
