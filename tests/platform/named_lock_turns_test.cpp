// How long a turn waits: a thread of this process that keeps working (each exchange a nested hold),
// and other processes' turns that keep changing hands, are waited for past the time-out; a turn that
// went on without the other processes gets them once they let go; processes waiting for the lock
// get it in the order they came.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

class NamedLockTurns : public tests::LocksInATempFolder {};

// A thread of this process that holds the turn and keeps working is waited for past the time-out,
// and the waiter then gets the whole lock.
TEST_F(NamedLockTurns, AWorkingThreadIsWaitedForPastTheTimeOut) {
  const std::string name = "Global\\Test_Working_Holder";
  NamedLock lock(name);
  std::atomic<bool> holds{false}, waiting{false};
  std::thread thread([&] {
    NamedLock same(name);
    if (!same.acquire(2000ms)) return;
    holds = true;
    EXPECT_TRUE(workInSteps(same, [&] { return waiting.load(); }));
    same.release();
  });
  while (!holds) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  waiting = true;
  const NamedLock::Hold held = lock.acquireHold(kPatience);
  const auto waited = std::chrono::steady_clock::now() - start;
  thread.join();
  EXPECT_EQ(held, NamedLock::Hold::AllProcesses) << "the wait gave up on a thread that kept working";
  EXPECT_GT(waited, kPatience) << "the holder let go before the patience was tried";
  if (NamedLock::holdsSomething(held)) lock.release();
}

// Processes that take turns of kTurn each without pause, until `stop` has a byte.
constexpr auto kTurn = 250ms;

tests::OwnedChild turnTaker(const std::string& name, int stop) {
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    NamedLock lock(name);
    for (pollfd stops{stop, POLLIN, 0}; ::poll(&stops, 1, 0) == 0;) {
      if (!lock.acquire(30000ms)) ::_exit(1);
      ::poll(nullptr, 0, static_cast<int>(kTurn.count()));
      lock.release();
    }
    ::_exit(0);
  }
  return tests::OwnedChild(child);
}

// Other processes' turns, each shorter than the time-out, come before the waiter's for longer than
// it: each new holder is a turn that began, so the waiter waits for them and gets the whole lock.
TEST_F(NamedLockTurns, TurnsOfOtherProcessesAreWaitedForPastTheTimeOut) {
  const std::string name = "Global\\Test_Turns_Of_Others";
  constexpr int kTakers = 3;
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::vector<tests::OwnedChild> takers;
  for (int i = 0; i < kTakers; ++i) takers.push_back(turnTaker(name, stop[0]));
  // One holds and the others wait in the kernel's queue, where the waiter comes after them.
  ASSERT_TRUE(tests::awaitWaiting(folder_.path() + "/Global_Test_Turns_Of_Others", kTakers - 1));
  NamedLock lock(name);
  const auto start = std::chrono::steady_clock::now();
  const NamedLock::Hold held = lock.acquireHold(kPatience);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (NamedLock::holdsSomething(held)) lock.release();
  (void)!::write(stop[1], "s", 1);
  for (tests::OwnedChild& taker : takers) EXPECT_EQ(tests::exitCodeOf(taker.wait()), 0);
  ::close(stop[0]);
  ::close(stop[1]);
  EXPECT_EQ(held, NamedLock::Hold::AllProcesses) << "the wait gave up while the lock changed hands";
  EXPECT_GT(waited, kPatience) << "the waiter came before the turns it was to wait for";
}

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
