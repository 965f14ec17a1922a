// A child forked while other threads of its parent contend for a lock and wait on it starts its
// lock state afresh: it holds nothing of its parent's, its own threads still take turns, and each
// of its acquisitions answers within its time-out, however the fork caught the parent's threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_lock.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

constexpr int kForks = 30;
constexpr int kParentThreads = 3;
constexpr int kTurnsPerChildThread = 20;
constexpr auto kWait = 3000ms;
constexpr unsigned kChildSeconds = 15;  // a child that hangs ends by SIGALRM

enum ChildEnd { kDone = 0, kOverlap = 1, kNothingHeld = 2, kLate = 3 };

// One thread of the child: takes the lock again and again, counting the times another thread of
// the child was inside with it.
int takeTurns(NamedLock& lock, std::atomic<int>& inside) {
  for (int turn = 0; turn < kTurnsPerChildThread; ++turn) {
    const auto start = std::chrono::steady_clock::now();
    const NamedLock::Hold held = lock.acquireHold(kWait);
    if (std::chrono::steady_clock::now() - start > kWait + 1s) return kLate;
    if (!NamedLock::holdsSomething(held)) return kNothingHeld;
    const bool alone = inside.fetch_add(1) == 0;
    std::this_thread::yield();
    inside.fetch_sub(1);
    lock.release();
    if (!alone) return kOverlap;
  }
  return kDone;
}

// In the child: the parent's lock object and one of the child's own, each from a thread.
[[noreturn]] void useTheLockFromTwoThreads(NamedLock& parents, const std::string& name) {
  ::alarm(kChildSeconds);
  NamedLock own(name);
  std::atomic<int> inside{0};
  int ends[2] = {kDone, kDone};
  std::thread first([&] { ends[0] = takeTurns(parents, inside); });
  std::thread second([&] { ends[1] = takeTurns(own, inside); });
  first.join();
  second.join();
  ::_exit(ends[0] != kDone ? ends[0] : ends[1]);
}

TEST(NamedLockFork, AChildForkedWhileOtherThreadsContendAndWaitUsesTheLockFromTwoThreads) {
  tests::TempFolder folder;
  setenv("VELQOR_LOCK_DIR", folder.path().c_str(), 1);
  const std::string name = "Global\\Test_Fork_Contended";
  NamedLock lock(name);
  std::atomic<bool> stop{false};
  std::atomic<int> parentTurns{0};
  std::vector<std::thread> contenders;
  for (int i = 0; i < kParentThreads; ++i) {
    contenders.emplace_back([&] {
      while (!stop.load()) {
        if (!lock.acquire(1000ms)) continue;
        ++parentTurns;
        std::this_thread::yield();
        lock.release();
      }
    });
  }
  int hung = 0, failed = 0;
  for (int fork = 0; fork < kForks; ++fork) {
    // Each fork comes while the parent's threads are at it: some inside, the others waiting.
    for (const int before = parentTurns.load(); parentTurns.load() < before + 2;) std::this_thread::yield();
    tests::OwnedChild child(::fork());
    if (child.pid() == 0) useTheLockFromTwoThreads(lock, name);
    ASSERT_GT(child.pid(), 0);
    const int status = child.wait();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ++hung;
    } else if (tests::exitCodeOf(status) != kDone) {
      ++failed;
      ADD_FAILURE() << "fork " << fork << ": the child ended with " << tests::exitCodeOf(status)
                    << " (1: two threads inside, 2: nothing held, 3: an answer past its time-out)";
    }
  }
  stop = true;
  for (std::thread& contender : contenders) contender.join();
  unsetenv("VELQOR_LOCK_DIR");
  EXPECT_EQ(hung, 0) << "of " << kForks << " children, these hung on their parent's lock state";
  EXPECT_EQ(failed, 0);
}

}  // namespace
