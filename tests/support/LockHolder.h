#pragma once
// Another process holding a named lock, for tests of what waiting on it does.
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

}  // namespace tests
