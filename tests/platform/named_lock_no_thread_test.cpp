// A waiter for whom no queue thread can be made (the process has no thread left to give) tries the
// files at the pace it looks for the holder's progress, not in a tight loop, and gets the lock as
// soon as the holder lets go. Its own program, as it makes thread creation fail and counts the
// tries (both replaced for the whole program).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/lock/named_lock.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

namespace {

std::atomic<bool> threadsRefused{false};
std::atomic<int> tries{0};  // non-blocking tries of a file lock

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  if (threadsRefused.load()) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = next<Create>("pthread_create");
  return real(thread, attributes, start, argument);
}

// The library's record locks: its non-blocking tries are counted.
extern "C" int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (command == F_SETLK && static_cast<struct flock*>(argument)->l_type == F_WRLCK) ++tries;
  using Fcntl = int (*)(int, int, ...);
  static const Fcntl real = next<Fcntl>("fcntl");
  return real(fd, command, argument);
}

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

constexpr auto kPatience = 1000ms;
constexpr auto kLook = 50ms;  // the pace of a waiter's looks for progress

// Another process holding `name` until told (a byte on the pipe), then letting go and ending.
class Holder {
 public:
  bool start(const std::string& name) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return false;
    const pid_t pid = tests::forkDyingWithParent();
    if (pid == 0) {
      NamedLock lock(name);
      const char held = lock.acquire(2000ms) ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char byte = 0;
      (void)!::read(go[0], &byte, 1);
      lock.release();
      ::_exit(0);
    }
    process_.adopt(pid);
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char held = 0;
    const bool holds = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
    return holds;
  }
  void letGo() {
    (void)!::write(go_, "g", 1);
    ::close(go_);
    go_ = -1;
  }
  ~Holder() {
    if (go_ >= 0) ::close(go_);
  }

 private:
  tests::OwnedChild process_;
  int go_ = -1;
};

class NamedLockNoThread : public tests::LocksInATempFolder {
 protected:
  void TearDown() override {
    threadsRefused = false;
    tests::LocksInATempFolder::TearDown();
  }
};

TEST_F(NamedLockNoThread, AWaiterWithoutAQueueThreadTriesAtEachLookAndGivesUpAfterItsPatience) {
  const std::string name = "Global\\Test_No_Thread_Gives_Up";
  Holder holder;
  ASSERT_TRUE(holder.start(name));  // holds, making no progress
  NamedLock lock(name);
  threadsRefused = true;
  tries = 0;
  EXPECT_EQ(lock.acquireHold(kPatience), NamedLock::Hold::ThisProcess);
  lock.release();
  // One try at the start, one at each look, one at the end: a few more under load, never the
  // thousands a tight loop makes.
  const int looks = static_cast<int>(kPatience / kLook);
  EXPECT_GE(tries.load(), 2);
  EXPECT_LE(tries.load(), 2 * looks + 2) << "tries in a wait of " << kPatience.count() << " ms";
}

TEST_F(NamedLockNoThread, AWaiterWithoutAQueueThreadGetsTheLockOnceTheHolderLetsGo) {
  const std::string name = "Global\\Test_No_Thread_Gets_It";
  Holder holder;
  ASSERT_TRUE(holder.start(name));
  NamedLock lock(name);
  std::atomic<bool> start{false}, answered{false};
  NamedLock::Hold hold = NamedLock::Hold::None;
  // The waiter is made before threads are refused; it can make none of its own.
  std::thread waiter([&] {
    while (!start.load()) std::this_thread::yield();
    hold = lock.acquireHold(60s);
    if (NamedLock::holdsSomething(hold)) lock.release();
    answered = true;
  });
  threadsRefused = true;
  tries = 0;
  start = true;
  while (tries.load() < 2 && !answered.load()) std::this_thread::yield();  // it waits
  holder.letGo();
  waiter.join();
  EXPECT_EQ(hold, NamedLock::Hold::AllProcesses);
}

}  // namespace
