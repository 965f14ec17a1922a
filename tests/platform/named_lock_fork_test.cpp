// A child forked while other threads of its parent contend for a lock (one inside it, the others
// waiting on it) starts its lock state afresh: it holds nothing of its parent's, its own threads
// still take turns, and each of its acquisitions answers within its time-out.
//
// In the first test the parent's threads are caught at the fork where they hold or wait on the
// lock, never half way through an allocation: the sanitizers' allocator of this tool chain is not
// made safe for a fork the way the C library's is, and a child would hang in it whatever the lock
// does. The second forks at random moments of the contention, where no sanitizer runs.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/ForkUnderSanitizers.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

constexpr int kForks = 30;
constexpr int kParentThreads = 3;
constexpr int kTurnsPerChildThread = 10;
constexpr auto kWait = 500ms;
// Far beyond what a child takes when each of its answers comes within its time-out: a child that
// hangs ends by SIGALRM.
constexpr unsigned kChildSeconds = 30;

enum ChildEnd { kDone = 0, kOverlap = 1, kNeverHeld = 2, kLate = 3, kTookTheParents = 4, kUnavailable = 5 };

// Seen by the parent and the child (an anonymous shared mapping made before the forks).
struct Shared {
  std::atomic<int> childTried;  // child threads that tried the lock while the parent held it
};

Shared* sharedWithChildren() {
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) Shared{};
}

// One thread of the child: takes the lock again and again, counting the times another thread of
// the child was inside with it. With `parentHolds`, it first tries the lock while a thread of the
// parent holds it, which must not give it the whole lock, and must get the whole lock once the
// parent's thread let go; without, the parent's threads may keep it from the child past a time-out.
int takeTurns(NamedLock& lock, std::atomic<int>& inside, Shared* parentHolds) {
  if (parentHolds != nullptr) {
    const NamedLock::Hold first = lock.acquireHold(kWait);
    if (NamedLock::holdsSomething(first)) lock.release();
    ++parentHolds->childTried;
    if (first == NamedLock::Hold::AllProcesses) return kTookTheParents;
  }
  int held = 0;
  for (int turn = 0; turn < kTurnsPerChildThread; ++turn) {
    const auto start = std::chrono::steady_clock::now();
    const NamedLock::Hold hold = lock.acquireHold(kWait);
    if (std::chrono::steady_clock::now() - start > kWait + 1s) return kLate;
    if (hold == NamedLock::Hold::Unavailable) return kUnavailable;
    if (!NamedLock::holdsSomething(hold)) continue;
    held += hold == NamedLock::Hold::AllProcesses;
    const bool alone = inside.fetch_add(1) == 0;
    std::this_thread::yield();
    inside.fetch_sub(1);
    lock.release();
    if (!alone) return kOverlap;
  }
  return parentHolds == nullptr || held > 0 ? kDone : kNeverHeld;
}

// In the child: the parent's lock object and one of the child's own, each from a thread.
[[noreturn]] void useTheLockFromTwoThreads(NamedLock& parents, const std::string& name, Shared* parentHolds) {
  ::alarm(kChildSeconds);
  NamedLock own(name);
  std::atomic<int> inside{0};
  int ends[2] = {kDone, kDone};
  std::thread first([&] { ends[0] = takeTurns(parents, inside, parentHolds); });
  std::thread second([&] { ends[1] = takeTurns(own, inside, parentHolds); });
  first.join();
  second.join();
  ::_exit(ends[0] != kDone ? ends[0] : ends[1]);
}

// How a child ended: a hang is counted, any other failure said.
void countEnd(int status, int fork, int& hung) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    ++hung;
    return;
  }
  EXPECT_EQ(tests::exitCodeOf(status), kDone) << "fork " << fork
                                              << " (1: two threads inside, 2: never held, 3: an answer past its "
                                                 "time-out, 4: held with the parent, 5: unavailable)";
}

// The parent's threads, round by round: in each, all of them go for the lock; the first to get it
// stays inside until the child has tried it (or ended), while the others wait on it.
struct Rounds {
  explicit Rounds(Shared& withChildren) : shared(withChildren) {}

  Shared& shared;
  std::atomic<int> round{0};
  std::atomic<int> arrived{0};      // threads that went for the lock in this round
  std::atomic<int> insideIn{0};     // the round someone holds the lock in
  std::atomic<int> childEndedIn{0};  // the round whose child ended
  std::atomic<int> finished{0};     // threads done with this round
  std::atomic<bool> stop{false};

  void contend(NamedLock& lock) {
    for (int done = 0; !stop.load();) {
      const int now = round.load();
      if (now == done) {
        std::this_thread::yield();
        continue;
      }
      ++arrived;
      if (lock.acquire(10s)) {
        int expected = now - 1;
        if (insideIn.compare_exchange_strong(expected, now)) {
          while (shared.childTried.load() < 2 && childEndedIn.load() != now && !stop.load()) {
            std::this_thread::yield();
          }
        }
        lock.release();
      }
      done = now;
      ++finished;
    }
  }
};

class NamedLockFork : public tests::LocksInATempFolder {};

TEST_F(NamedLockFork, AChildForkedWhileOtherThreadsHoldAndWaitOnTheLockUsesItFromTwoThreads) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not let a child of a process with threads start threads";
#endif
  const std::string name = "Global\\Test_Fork_Contended";
  NamedLock lock(name);
  Shared* shared = sharedWithChildren();
  ASSERT_NE(shared, nullptr);
  Rounds rounds(*shared);
  std::vector<std::thread> contenders;
  for (int i = 0; i < kParentThreads; ++i) contenders.emplace_back([&] { rounds.contend(lock); });
  int hung = 0;
  for (int fork = 1; fork <= kForks; ++fork) {
    rounds.arrived = 0;
    rounds.finished = 0;
    shared->childTried = 0;
    rounds.round = fork;
    // One thread inside, the others gone for the lock behind it (waiting on it, or about to).
    while (rounds.insideIn.load() != fork || rounds.arrived.load() < kParentThreads) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    tests::OwnedChild child(::fork());
    if (child.pid() == 0) useTheLockFromTwoThreads(lock, name, shared);
    ASSERT_GT(child.pid(), 0);
    const int status = child.wait();
    rounds.childEndedIn = fork;
    while (rounds.finished.load() < kParentThreads) std::this_thread::yield();
    countEnd(status, fork, hung);
  }
  rounds.stop = true;
  for (std::thread& contender : contenders) contender.join();
  ::munmap(shared, sizeof(Shared));
  EXPECT_EQ(hung, 0) << "of " << kForks << " children, these hung on their parent's lock state";
}

TEST_F(NamedLockFork, AChildForkedAtAnyMomentOfTheContentionUsesTheLockFromTwoThreads) {
  VELQOR_SKIP_FORK_BESIDE_THREADS_UNDER_SANITIZERS();
  const std::string name = "Global\\Test_Fork_Any_Moment";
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
  int hung = 0;
  for (int fork = 1; fork <= kForks; ++fork) {
    for (const int before = parentTurns.load(); parentTurns.load() < before + 2;) std::this_thread::yield();
    tests::OwnedChild child(::fork());
    if (child.pid() == 0) useTheLockFromTwoThreads(lock, name, nullptr);
    ASSERT_GT(child.pid(), 0);
    countEnd(child.wait(), fork, hung);
  }
  stop = true;
  for (std::thread& contender : contenders) contender.join();
  EXPECT_EQ(hung, 0) << "of " << kForks << " children, these hung on their parent's lock state";
}

}  // namespace
