// How long a turn waits: a holder that keeps working (each exchange a nested hold) is waited for
// past the time-out, whether it is another process or another thread of this one, also by a
// waiter that can have no inotify instance (the user's are used up); a turn that went
// on without the other processes gets them once they let go; processes waiting for the lock get
// it in the order they came.
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/support/KernelQueue.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

constexpr auto kPatience = 400ms;
constexpr auto kStepPace = 10ms;  // the work of one exchange
// Steps the holder makes once the waiter waits: their work lasts several times the patience.
constexpr int kStepsWhileWaited = 150;

// Works in steps while holding the lock, each a nested hold as an exchange takes, until the waiter
// has waited through kStepsWhileWaited of them. False when a step held nothing.
bool workInSteps(NamedLock& lock, const std::function<bool()>& waiterWaits) {
  for (int steps = 0; steps < kStepsWhileWaited;) {
    ::poll(nullptr, 0, static_cast<int>(kStepPace.count()));
    const bool held = NamedLock::holdsSomething(lock.acquireHold(0ms));
    if (!held) return false;
    lock.release();
    if (waiterWaits()) ++steps;
  }
  return true;
}

// A holder in another process: `started` says it holds; a byte on `waiting` says the waiter waits.
tests::OwnedChild workingHolderProcess(const std::string& name) {
  int started[2], waiting[2];
  if (::pipe(started) != 0 || ::pipe(waiting) != 0) return tests::OwnedChild();
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    NamedLock lock(name);
    if (!lock.acquire(2000ms)) ::_exit(1);
    (void)!::write(started[1], "y", 1);
    const bool worked = workInSteps(lock, [&] {
      pollfd byte{waiting[0], POLLIN, 0};
      return ::poll(&byte, 1, 0) == 1;
    });
    lock.release();
    ::_exit(worked ? 0 : 2);
  }
  char byte = 0;
  const bool holds = child > 0 && ::read(started[0], &byte, 1) == 1;
  (void)!::write(waiting[1], "w", 1);  // the parent goes for the lock next
  ::close(started[0]);
  ::close(started[1]);
  ::close(waiting[0]);
  ::close(waiting[1]);
  return tests::OwnedChild(holds ? child : -1);
}

class NamedLockTurns : public tests::LocksInATempFolder {};

enum class Holder { OtherProcess, OtherThread, OtherProcessNoInotify };

constexpr int kNoUserNamespace = 77;

// In a user namespace of its own whose users may have no inotify instance (as when the user's are
// used up): false when that cannot be had here.
bool withoutInotify() {
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const auto put = [](const char* path, const std::string& text) { return bool(std::ofstream(path) << text); };
  const std::string self = std::to_string(::geteuid());
  put("/proc/self/setgroups", "deny");
  if (!put("/proc/self/uid_map", self + " " + self + " 1")) return false;
  put("/proc/sys/user/max_inotify_instances", "0");
  const int instance = ::inotify_init1(IN_CLOEXEC);
  if (instance >= 0) ::close(instance);
  return instance < 0;
}

// The waiter of OtherProcessNoInotify: 0 when it waited past the patience and got the whole lock.
int waitWithoutInotify(const std::string& name) {
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    if (!withoutInotify()) ::_exit(kNoUserNamespace);
    NamedLock lock(name);
    const auto start = std::chrono::steady_clock::now();
    const NamedLock::Hold held = lock.acquireHold(kPatience);
    const bool pastPatience = std::chrono::steady_clock::now() - start > kPatience;
    ::_exit((held == NamedLock::Hold::AllProcesses ? 0 : 1) | (pastPatience ? 0 : 2));
  }
  tests::OwnedChild waiter(child);
  return tests::exitCodeOf(waiter.wait());
}

class WorkingHolder : public NamedLockTurns, public ::testing::WithParamInterface<Holder> {};

TEST_P(WorkingHolder, IsWaitedForPastTheTimeOutAndTheWaiterGetsTheWholeLock) {
  const std::string name = "Global\\Test_Working_Holder";
  NamedLock lock(name);
  tests::OwnedChild process;
  std::thread thread;
  std::atomic<bool> waiting{false};
  if (GetParam() == Holder::OtherProcessNoInotify) {
    process = workingHolderProcess(name);
    ASSERT_GT(process.pid(), 0);
    const int waited = waitWithoutInotify(name);
    if (waited == kNoUserNamespace) GTEST_SKIP() << "no user namespace without inotify instances can be had here";
    EXPECT_EQ(waited & 1, 0) << "the wait gave up on a holder that kept working";
    EXPECT_EQ(waited & 2, 0) << "the holder let go before the patience was tried";
    EXPECT_EQ(tests::exitCodeOf(process.wait()), 0);
    return;
  }
  if (GetParam() == Holder::OtherProcess) {
    process = workingHolderProcess(name);
    ASSERT_GT(process.pid(), 0);
  } else {
    std::atomic<bool> holds{false};
    thread = std::thread([&] {
      NamedLock same(name);
      if (!same.acquire(2000ms)) return;
      holds = true;
      EXPECT_TRUE(workInSteps(same, [&] { return waiting.load(); }));
      same.release();
    });
    while (!holds) std::this_thread::yield();
  }
  const auto start = std::chrono::steady_clock::now();
  waiting = true;
  const NamedLock::Hold held = lock.acquireHold(kPatience);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (thread.joinable()) thread.join();
  EXPECT_EQ(held, NamedLock::Hold::AllProcesses) << "the wait gave up on a holder that kept working";
  EXPECT_GT(waited, kPatience) << "the holder let go before the patience was tried";
  if (NamedLock::holdsSomething(held)) lock.release();
  if (process.pid() > 0) {
    EXPECT_EQ(tests::exitCodeOf(process.wait()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, WorkingHolder,
                         ::testing::Values(Holder::OtherProcess, Holder::OtherThread, Holder::OtherProcessNoInotify),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           switch (info.param) {
                             case Holder::OtherProcess: return "OtherProcess";
                             case Holder::OtherThread: return "OtherThread";
                             case Holder::OtherProcessNoInotify: return "OtherProcessNoInotify";
                           }
                           return "";
                         });

// A turn that went on without the other processes (their holder kept the lock, making no progress)
// takes them as soon as their holder is gone, and keeps them to its end.
TEST_F(NamedLockTurns, ANestedHoldGetsAllProcessesOnceTheOtherLetsGo) {
  const std::string name = "Global\\Test_Nested_Again";
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(name, holder));
  NamedLock lock(name);
  ASSERT_EQ(lock.acquireHold(50ms), NamedLock::Hold::ThisProcess);
  EXPECT_EQ(lock.acquireHold(0ms), NamedLock::Hold::ThisProcess) << "the holder still holds it";
  lock.release();
  holder.kill();
  // The process's place in the kernel's queue takes the files as the holder dies.
  const auto giveUpAt = std::chrono::steady_clock::now() + 20s;
  while (!lock.heldWholeByThisThread() && std::chrono::steady_clock::now() < giveUpAt) ::poll(nullptr, 0, 1);
  EXPECT_EQ(lock.acquireHold(0ms), NamedLock::Hold::AllProcesses);
  lock.release();
  tests::OwnedChild other;
  EXPECT_FALSE(tests::holdLockInOtherProcess(name, other)) << "the outer hold let the other processes go";
  other.kill();
  lock.release();
  tests::OwnedChild after;
  EXPECT_TRUE(tests::holdLockInOtherProcess(name, after));
}

TEST_F(NamedLockTurns, ProcessesGetTheLockInTheOrderTheyCame) {
  const std::string name = "Global\\Test_Arrival";
  constexpr int kWaiters = 5;
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(2000ms));
  int order[2];
  ASSERT_EQ(::pipe(order), 0);
  std::vector<tests::OwnedChild> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    const pid_t child = tests::forkDyingWithParent();
    if (child == 0) {
      NamedLock same(name);
      const bool got = same.acquire(30000ms);
      const char index = static_cast<char>(got ? '1' + i : 'x');
      (void)!::write(order[1], &index, 1);
      if (got) same.release();
      ::_exit(0);
    }
    waiters.emplace_back(child);
    // The next one comes once this one has its place.
    ASSERT_TRUE(tests::awaitWaiting(folder_.path() + "/Global_Test_Arrival", i + 1)) << "waiter " << i + 1 << " took no place";
  }
  lock.release();
  std::string served;
  for (char index = 0; served.size() < static_cast<size_t>(kWaiters) && ::read(order[0], &index, 1) == 1;) {
    served += index;
  }
  EXPECT_EQ(served, "12345");
  for (tests::OwnedChild& waiter : waiters) waiter.wait();
  ::close(order[0]);
  ::close(order[1]);
}

}  // namespace
