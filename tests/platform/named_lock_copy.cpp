// A library of its own with the named lock in it, for a test that loads it twice, by two paths, into
// one process: each copy keeps a lock state of its own, as two copies of the core library do.
#include <chrono>
#include <memory>
#include <string>

#include "platform/lock/named_lock.h"

namespace {
std::unique_ptr<platform::NamedLock> lock;
platform::NamedLock::Hold held = platform::NamedLock::Hold::None;
}  // namespace

// The hold taken, as tests::holdOf's letter: 'A' the whole lock, 'T' this process's turns alone.
extern "C" __attribute__((visibility("default"))) char velqorTestTake(const char* name, int timeoutMs) {
  if (!lock) lock = std::make_unique<platform::NamedLock>(name);
  held = lock->acquireHold(std::chrono::milliseconds(timeoutMs));
  return held == platform::NamedLock::Hold::AllProcesses ? 'A'
         : held == platform::NamedLock::Hold::ThisProcess ? 'T'
         : held == platform::NamedLock::Hold::None        ? 'N'
                                                          : 'U';
}

extern "C" __attribute__((visibility("default"))) void velqorTestGiveBack() {
  if (lock && platform::NamedLock::holdsSomething(held)) lock->release();
  held = platform::NamedLock::Hold::None;
}
