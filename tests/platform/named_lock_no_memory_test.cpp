// An acquisition that runs out of memory at any of its steps leaves nothing taken and no
// descriptor open: the threads of the process still get the lock, and a nested hold that fails
// leaves the outer one as it was. Each case fails the first allocation, then the second, and so
// on, until the acquisition makes none that fails. Its own program, as it replaces the allocator.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "platform/lock/named_lock.h"
#include "transport/EngineLocks.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"

namespace {

// The allocations this thread may still make before one is refused; negative: no limit.
thread_local int allocationsLeft = -1;

void* allocate(size_t length) {
  if (allocationsLeft == 0) throw std::bad_alloc();
  if (allocationsLeft > 0) --allocationsLeft;
  void* block = std::malloc(length != 0 ? length : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(size_t length) { return allocate(length); }
void* operator new[](size_t length) { return allocate(length); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

// True when another thread of this process can take the lock now.
bool anotherThreadGetsIt(const std::string& name) {
  bool got = false;
  std::thread other([&] {
    NamedLock same(name);
    got = same.acquire(200ms);
    if (got) same.release();
  });
  other.join();
  return got;
}

// The descriptors this process has open.
int openDescriptors() {
  int count = 0;
  DIR* listed = ::opendir("/proc/self/fd");
  while (listed != nullptr && ::readdir(listed) != nullptr) ++count;
  if (listed != nullptr) ::closedir(listed);
  return count;
}

enum class Acquisition {
  First,          // the lock is free
  Waiting,        // another process holds it: the wait gives up after its time-out
  NestedRetry,    // a nested hold in a turn that went on without the other processes
};

class NamedLockNoMemory : public tests::LocksInATempFolder, public ::testing::WithParamInterface<Acquisition> {};
class NamedLockNoMemoryOfAnExchange : public tests::LocksInATempFolder {};

TEST_P(NamedLockNoMemory, AnAcquisitionWithoutMemoryAtAnyStepLeavesNothingTaken) {
  const std::string name = "Global\\Test_No_Memory";
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(200ms));  // the process's turns of the name are made
  lock.release();
  tests::OwnedChild holder;
  if (GetParam() != Acquisition::First) {
    ASSERT_TRUE(tests::holdLockInOtherProcess(name, holder));
  }
  if (GetParam() == Acquisition::NestedRetry) {
    ASSERT_EQ(lock.acquireHold(20ms), NamedLock::Hold::ThisProcess);
  }
  const int descriptors = openDescriptors();
  bool completed = false;
  for (int allowed = 0; !completed && allowed < 1000; ++allowed) {
    allocationsLeft = allowed;
    try {
      const NamedLock::Hold held = lock.acquireHold(20ms);
      allocationsLeft = -1;
      completed = true;
      if (NamedLock::holdsSomething(held)) lock.release();
    } catch (const std::bad_alloc&) {
      allocationsLeft = -1;
    }
    EXPECT_EQ(openDescriptors(), descriptors) << "after " << allowed << " allocations";
  }
  EXPECT_TRUE(completed);
  if (GetParam() == Acquisition::NestedRetry) lock.release();  // the outer hold, the only one taken
  holder.kill();
  EXPECT_TRUE(anotherThreadGetsIt(name)) << "a failed acquisition left the lock taken";
}

// An exchange's hold on the cross-process lock that runs out of memory at any step, its log lines
// included, holds nothing afterwards, or holds the lock and gives it back at its end.
TEST_F(NamedLockNoMemoryOfAnExchange, AHoldWithoutMemoryAtAnyStepGivesBackWhatItTook) {
  bool completed = false;
  for (int allowed = 0; !completed && allowed < 1000; ++allowed) {
    allocationsLeft = allowed;
    try {
      engine_locks::SharedHold hold;
      completed = allocationsLeft != 0;  // it ran to its end with memory to spare
      allocationsLeft = -1;
    } catch (const std::bad_alloc&) {
    }
    allocationsLeft = -1;
    EXPECT_TRUE(anotherThreadGetsIt(engine_locks::kSharedLockName)) << "after " << allowed << " allocations";
  }
  EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(Acquisitions, NamedLockNoMemory,
                         ::testing::Values(Acquisition::First, Acquisition::Waiting, Acquisition::NestedRetry),
                         [](const ::testing::TestParamInfo<Acquisition>& info) {
                           switch (info.param) {
                             case Acquisition::First: return "First";
                             case Acquisition::Waiting: return "Waiting";
                             case Acquisition::NestedRetry: return "NestedRetry";
                           }
                           return "";
                         });

}  // namespace
