// An acquisition that runs out of memory half way leaves nothing taken: the threads of the process
// still get the lock, and a nested hold that fails leaves the outer one as it was. Its own program,
// as it replaces the allocator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "platform/named_lock.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"

namespace {

thread_local bool refuseMemory = false;

void* allocate(size_t length) {
  if (refuseMemory) throw std::bad_alloc();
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

enum class Acquisition { First, NestedRetry };

class NamedLockNoMemory : public tests::LocksInATempFolder, public ::testing::WithParamInterface<Acquisition> {};

TEST_P(NamedLockNoMemory, AnAcquisitionWithoutMemoryLeavesNothingTaken) {
  const std::string name = "Global\\Test_No_Memory";
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(200ms));  // the process's turns of the name are made
  lock.release();
  tests::OwnedChild holder;
  if (GetParam() == Acquisition::NestedRetry) {
    // The outer hold went on without the other processes: the nested one tries for them again.
    ASSERT_TRUE(tests::holdLockInOtherProcess(name, holder));
    ASSERT_EQ(lock.acquireHold(20ms), NamedLock::Hold::ThisProcess);
  }
  refuseMemory = true;
  EXPECT_THROW(lock.acquireHold(20ms), std::bad_alloc);
  refuseMemory = false;
  if (GetParam() == Acquisition::NestedRetry) {
    holder.kill();
    lock.release();  // the outer hold, the only one taken
  }
  EXPECT_TRUE(anotherThreadGetsIt(name)) << "the failed acquisition left the lock taken";
}

INSTANTIATE_TEST_SUITE_P(Acquisitions, NamedLockNoMemory,
                         ::testing::Values(Acquisition::First, Acquisition::NestedRetry),
                         [](const ::testing::TestParamInfo<Acquisition>& info) {
                           return info.param == Acquisition::First ? "First" : "NestedRetry";
                         });

}  // namespace
