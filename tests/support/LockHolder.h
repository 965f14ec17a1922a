#pragma once
// Another process holding a named lock, for tests of what waiting on it does.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/lock/named_lock.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

namespace tests {

// Starts a process that takes the lock `name` and keeps it until `holder` ends it; false when that
// process could not take it.
inline bool holdLockInOtherProcess(const std::string& name, OwnedChild& holder) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = forkDyingWithParent();
  if (child == 0) {
    ::close(ready[0]);
    platform::NamedLock lock(name);
    char byte = lock.acquire(std::chrono::milliseconds(2000)) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  holder.adopt(child);
  ::close(ready[1]);
  char byte = 0;
  const bool holds = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  return holds;
}

// As holdLockInOtherProcess, the holder then stopped (SIGSTOP): it holds the lock and makes no
// progress until continued.
inline bool holdLockInStoppedProcess(const std::string& name, OwnedChild& holder) {
  return holdLockInOtherProcess(name, holder) && ::kill(holder.pid(), SIGSTOP) == 0;
}

// Another process that holds the lock `name` from start() until letGo() (or the end of the
// object): it then gives it back and ends.
class LockHolderUntilTold {
 public:
  LockHolderUntilTold() = default;
  LockHolderUntilTold(const LockHolderUntilTold&) = delete;
  LockHolderUntilTold& operator=(const LockHolderUntilTold&) = delete;
  ~LockHolderUntilTold() {
    if (go_ >= 0) ::close(go_);
  }

  // False when that process could not take the lock.
  bool start(const std::string& name) {
    int ready[2], go[2];
    if (::pipe(ready) != 0) return false;
    if (::pipe(go) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return false;
    }
    const pid_t child = forkDyingWithParent();
    if (child == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      platform::NamedLock lock(name);
      const bool held = lock.acquire(std::chrono::milliseconds(2000));
      char byte = held ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(go[0], &byte, 1);
      if (held) lock.release();
      ::_exit(0);
    }
    process_.adopt(child);
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char byte = 0;
    const bool holds = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    return holds;
  }
  // Gives the lock back; returns once that process has ended.
  void letGo() {
    // A word, not the pipe's end: a process forked meanwhile may hold that end too.
    if (go_ >= 0) (void)!::write(go_, "g", 1);
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    process_.wait();
  }

 private:
  OwnedChild process_;
  int go_ = -1;
};

}  // namespace tests
