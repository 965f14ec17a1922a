// What a wait depends on, with real processes: a waiter that is stopped keeps no one waiting, and
// once continued waits on as from then; a holder that is stopped is given up on after the time-out
// whatever other processes do with the lock file meanwhile; a fork made by another thread does not wait for a thread that waits; and a
// lock kept for its process's next turns serves them before a waiting process while its slice is
// on, is let go once none comes, and once its slice is over however many come, the process's next
// turn then giving way to the waiting process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fork_gate.h"
#include "platform/lock/named_lock.h"
#include "tests/support/KernelQueue.h"
#include "tests/platform/LockTakers.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

class NamedLockWaits : public tests::LocksInATempFolder {
 protected:
  std::string fileOf(const std::string& name) { return NamedLock::lockFilePath(name); }
};

// A process that waits for the lock with a long time-out and writes what it got to `told` ('A'
// for the whole lock, anything else for less) as it gets it, then lets go.
tests::OwnedChild waiterProcess(const std::string& name, int told) {
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    NamedLock lock(name);
    const NamedLock::Hold held = lock.acquireHold(30000ms);
    const char byte = held == NamedLock::Hold::AllProcesses ? 'A' : 'x';
    (void)!::write(told, &byte, 1);
    if (NamedLock::holdsSomething(held)) lock.release();
    ::_exit(0);
  }
  return tests::OwnedChild(child);
}

// The byte a waiter wrote, or 0 when none came within `within`.
char toldWithin(int fd, std::chrono::milliseconds within) {
  pollfd readable{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&readable, 1, static_cast<int>(within.count())) != 1 || ::read(fd, &byte, 1) != 1) return 0;
  return byte;
}

// The waiter before another is stopped (as Ctrl-Z or a debugger stops it): once the holder lets
// go, the one behind it gets the whole lock at once, not after its time-out.
TEST_F(NamedLockWaits, AStoppedWaiterKeepsNoOneWaiting) {
  const std::string name = "Global\\Test_Stopped_Waiter";
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(2000ms));
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  tests::OwnedChild stopped = waiterProcess(name, told[1]);
  ASSERT_TRUE(tests::awaitWaiting(fileOf(name), 1));
  ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(stopped.pid(), &status, WUNTRACED), stopped.pid());
  EXPECT_TRUE(tests::awaitWaiting(fileOf(name), 0)) << "the stopped waiter still holds a place";
  tests::OwnedChild behind = waiterProcess(name, told[1]);
  ASSERT_TRUE(tests::awaitWaiting(fileOf(name), 1));
  lock.release();
  // Its time-out is 30 s: an answer within 10 s did not wait for the stopped one.
  EXPECT_EQ(toldWithin(told[0], 10000ms), 'A') << "the waiter behind a stopped one did not get the lock";
  ::kill(stopped.pid(), SIGCONT);
  EXPECT_EQ(toldWithin(told[0], 10000ms), 'A') << "the stopped waiter, continued, did not get the lock";
  ::close(told[0]);
  ::close(told[1]);
}

// A waiter stopped for longer than its time-out, then continued: it did not watch the lock while
// it was stopped, so it waits on as from then, and gets the lock when the holder lets go soon after.
TEST_F(NamedLockWaits, AWaiterContinuedAfterAStopWaitsOnAsFromThen) {
  const std::string name = "Global\\Test_Continued_Waiter";
  constexpr auto kTimeOut = 500ms;
  tests::LockHolderUntilTold holder;
  ASSERT_TRUE(holder.start(name));
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    NamedLock lock(name);
    const char byte = tests::holdOf(lock.acquireHold(kTimeOut));
    (void)!::write(told[1], &byte, 1);
    ::_exit(0);
  }
  tests::OwnedChild waiter(child);
  ASSERT_TRUE(tests::awaitWaiting(fileOf(name), 1));
  ASSERT_EQ(::kill(waiter.pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(waiter.pid(), &status, WUNTRACED), waiter.pid());
  ::poll(nullptr, 0, static_cast<int>(4 * kTimeOut.count()));
  ASSERT_EQ(::kill(waiter.pid(), SIGCONT), 0);
  ::poll(nullptr, 0, static_cast<int>(kTimeOut.count() / 3));
  holder.letGo();
  EXPECT_EQ(toldWithin(told[0], 10000ms), 'A') << "the continued waiter gave up on turns it did not watch";
  ::close(told[0]);
  ::close(told[1]);
}

// Opens and closes the lock file, and tries the lock in new processes that then end, for `during`.
tests::OwnedChild clientsComingAndGoing(const std::string& name, const std::string& file,
                                        std::chrono::milliseconds during) {
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    for (const auto end = std::chrono::steady_clock::now() + during; std::chrono::steady_clock::now() < end;) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      const pid_t client = ::fork();
      if (client == 0) {
        NamedLock lock(name);
        ::_exit(lock.acquire(0ms) ? 1 : 0);
      }
      int status = 0;
      ::waitpid(client, &status, 0);
      ::poll(nullptr, 0, 5);
    }
    ::_exit(0);
  }
  return tests::OwnedChild(child);
}

// A holder stopped while it holds makes no progress: the wait gives up after its time-out, however
// often other processes open, close or try the file meanwhile, and the turn goes on without the
// other processes.
TEST_F(NamedLockWaits, AStoppedHolderIsGivenUpAfterTheTimeOutWhateverOthersDo) {
  const std::string name = "Global\\Test_Stopped_Holder";
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInStoppedProcess(name, holder));
  constexpr auto kTimeOut = 500ms;
  constexpr auto kClientsDuring = 16 * kTimeOut;
  tests::OwnedChild clients = clientsComingAndGoing(name, fileOf(name), kClientsDuring);
  NamedLock lock(name);
  const auto start = std::chrono::steady_clock::now();
  const NamedLock::Hold held = lock.acquireHold(kTimeOut);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(held, NamedLock::Hold::ThisProcess);
  EXPECT_LT(waited.count(), (kClientsDuring / 2).count()) << "the clients' opens and closes counted as the holder's progress";
  if (NamedLock::holdsSomething(held)) lock.release();
  clients.kill();
  ::kill(holder.pid(), SIGCONT);
}

// Threads of one process behind a stopped holder, each with a request of its own: each goes on
// one time-out after the last progress the process saw, not one time-out for each thread ahead of
// it, and none takes the whole lock.
class ThreadsBehindAStoppedHolder : public tests::LocksInATempFolder, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadsBehindAStoppedHolder, EachWaitsOneTimeOut) {
  const std::string name = "Global\\Test_Threads_Behind_A_Stopped_Holder";
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInStoppedProcess(name, holder));
  constexpr auto kTimeOut = 400ms;
  NamedLock lock(name);
  const int threads = GetParam();
  std::vector<std::chrono::milliseconds> waited(threads);
  std::vector<NamedLock::Hold> held(threads);
  std::vector<std::thread> requests;
  for (int i = 0; i < threads; ++i) {
    requests.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      held[i] = lock.acquireHold(kTimeOut);
      waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (NamedLock::holdsSomething(held[i])) lock.release();
    });
  }
  for (std::thread& request : requests) request.join();
  ::kill(holder.pid(), SIGCONT);
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(held[i], NamedLock::Hold::ThisProcess) << "thread " << i;
    EXPECT_GE(waited[i].count(), kTimeOut.count()) << "thread " << i;
    // Room for a loaded machine, short of the two time-outs the second thread of a queue waited
    // when each thread waited for the files afresh.
    EXPECT_LT(waited[i].count(), (2 * kTimeOut + 300ms).count()) << "thread " << i << " of " << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsBehindAStoppedHolder, ::testing::Values(1, 4, 21));

// A thread inside the library's fork gate waits for a lock that a stopped process holds: another
// thread's fork goes through meanwhile, and the child takes the lock's turns as any process does.
TEST_F(NamedLockWaits, AForkOfAnotherThreadDoesNotWaitForAThreadThatWaits) {
  const std::string name = "Global\\Test_Fork_While_Waiting";
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInStoppedProcess(name, holder));
  std::atomic<bool> waitEnded{false};
  std::thread waiting([&] {
    platform::fork_gate::Entry inside;
    NamedLock lock(name);
    const NamedLock::Hold held = lock.acquireHold(5000ms, NamedLock::ForksWhileWaiting::Pass);
    waitEnded = true;
    if (NamedLock::holdsSomething(held)) lock.release();
  });
  ASSERT_TRUE(tests::awaitWaiting(fileOf(name), 1));
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    ::alarm(20);
    NamedLock lock(name);
    const NamedLock::Hold held = lock.acquireHold(100ms);
    ::_exit(held == NamedLock::Hold::ThisProcess ? 0 : 1);
  }
  const bool forkWaited = waitEnded.load();
  tests::OwnedChild forked(child);
  EXPECT_FALSE(forkWaited) << "fork waited for the thread's wait for the lock";
  EXPECT_EQ(tests::exitCodeOf(forked.wait()), 0) << "the child did not take its turn";
  waiting.join();
  ::kill(holder.pid(), SIGCONT);
}

// A holder keeps the lock for its process's next turns, then lets go: the process waiting for it
// gets it when no turn of the holder's process comes, and when two threads of that process take
// turns without pause (each keeping the lock) as their kept slice ends.
enum class AfterTheTurn { NoTurnComes, TurnsKeepComing };

class KeptLock : public NamedLockWaits, public ::testing::WithParamInterface<AfterTheTurn> {};

TEST_P(KeptLock, IsLetGoToTheProcessWaitingForIt) {
  const std::string name = "Global\\Test_Kept_Lock";
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(2000ms));
  lock.keepForThisProcess();
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  tests::OwnedChild waiter = waiterProcess(name, told[1]);
  ASSERT_TRUE(tests::awaitWaiting(fileOf(name), 1));
  std::atomic<bool> stop{false};
  const auto takeTurns = [&] {
    NamedLock same(name);
    while (!stop) {
      if (!NamedLock::holdsSomething(same.acquireHold(5000ms))) continue;
      same.keepForThisProcess();
      same.release();
    }
  };
  std::vector<std::thread> threads;
  if (GetParam() == AfterTheTurn::TurnsKeepComing) {
    for (int i = 0; i < 2; ++i) threads.emplace_back(takeTurns);
  }
  lock.release();
  EXPECT_EQ(toldWithin(told[0], 10000ms), 'A') << "the kept lock was never let go";
  stop = true;
  for (std::thread& thread : threads) thread.join();
  ::close(told[0]);
  ::close(told[1]);
}

INSTANTIATE_TEST_SUITE_P(After, KeptLock, ::testing::Values(AfterTheTurn::NoTurnComes, AfterTheTurn::TurnsKeepComing),
                         [](const ::testing::TestParamInfo<AfterTheTurn>& info) {
                           return info.param == AfterTheTurn::NoTurnComes ? "NoTurnComes" : "TurnsKeepComing";
                         });

// A process that finds its lock folders now, says so ('r' on `told`), and at a byte on `go` waits
// for the lock as waiterProcess does.
tests::OwnedChild waiterOnCue(const std::string& name, int go, int told) {
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    NamedLock lock(name);
    if (lock.acquire(2000ms)) lock.release();
    char byte = 'r';
    (void)!::write(told, &byte, 1);
    if (::read(go, &byte, 1) != 1) ::_exit(1);
    const NamedLock::Hold held = lock.acquireHold(30000ms);
    byte = held == NamedLock::Hold::AllProcesses ? 'A' : 'x';
    (void)!::write(told, &byte, 1);
    if (NamedLock::holdsSomething(held)) lock.release();
    ::_exit(0);
  }
  return tests::OwnedChild(child);
}

// True once the thread `tid` of this process sleeps (blocked in a wait), false after 20 s.
bool awaitAsleep(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (const auto giveUpAt = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < giveUpAt;) {
    char text[512] = {};
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) ::close(fd);
    const char* end = got > 0 ? std::strrchr(text, ')') : nullptr;
    if (end != nullptr && end[1] == ' ' && end[2] == 'S') return true;
    ::poll(nullptr, 0, 1);
  }
  return false;
}

// Who gets the lock first when a holder that keeps it lets go while another process waits in the
// kernel's queue: within the slice (a next turn as long as the last one ends in it) the process's
// next turn (here another thread's, waiting for it), and the waiter gets nothing meanwhile; once the
// slice is over the waiter, even before a next turn that comes at once (the holding thread's own):
// that turn gives way to it.
enum class LetGo { WithinTheSlice, AfterTheSlice };
enum class First { TheProcessesNextTurn, TheWaiter, Neither };

class KeptSlice : public NamedLockWaits, public ::testing::WithParamInterface<LetGo> {
 protected:
  // One hand-over; nullopt when a slice that should still be on was over at the release (a machine
  // too busy to judge it).
  std::optional<First> handOver(const std::string& name) {
    int told[2], go[2];
    if (::pipe(told) != 0 || ::pipe(go) != 0) return First::Neither;
    tests::OwnedChild waiter = waiterOnCue(name, go[0], told[1]);
    std::optional<First> first = First::Neither;
    if (toldWithin(told[0], 20000ms) == 'r') first = handOverBeside(name, go[1], told[0]);
    EXPECT_EQ(toldWithin(told[0], 20000ms), 'A') << "the waiter never got the lock";
    for (int fd : {told[0], told[1], go[0], go[1]}) ::close(fd);
    return first;
  }

 private:
  // The next turn of this process, once the holder let go: who got the lock first (`had`: when the
  // turn got it).
  static First takeNextTurn(NamedLock& lock, int told, std::chrono::steady_clock::time_point* had = nullptr) {
    const NamedLock::Hold held = lock.acquireHold(30000ms);
    if (had != nullptr) *had = std::chrono::steady_clock::now();
    pollfd waiterTold{told, POLLIN, 0};
    First first = First::Neither;
    if (held == NamedLock::Hold::AllProcesses) {
      first = ::poll(&waiterTold, 1, 0) == 1 ? First::TheWaiter : First::TheProcessesNextTurn;
    }
    if (NamedLock::holdsSomething(held)) lock.release();
    return first;
  }

  std::optional<First> handOverBeside(const std::string& name, int go, int told) {
    NamedLock lock(name);
    if (!lock.acquire(2000ms)) return First::Neither;
    const auto taken = std::chrono::steady_clock::now();
    lock.keepForThisProcess();
    const char byte = 'g';
    (void)!::write(go, &byte, 1);
    if (GetParam() == LetGo::AfterTheSlice) {
      const bool waiting = tests::awaitWaiting(fileOf(name), 1);
      std::this_thread::sleep_until(taken + 50ms);
      lock.release();
      const auto released = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point had;
      const First first = takeNextTurn(lock, told, &had);
      // The turn gives way for 40 ms at most: a waiter woken later than that (a busy machine) comes
      // after it.
      if (first == First::TheProcessesNextTurn && had >= released + 40ms) return std::nullopt;
      return waiting ? first : First::Neither;
    }
    std::atomic<pid_t> tid{0};
    std::atomic<First> first{First::Neither};
    std::chrono::steady_clock::time_point had;
    std::thread next([&] {
      NamedLock same(name);
      tid = static_cast<pid_t>(::syscall(SYS_gettid));  // from here on it sleeps only waiting for its turn
      first = takeNextTurn(same, told, &had);
    });
    while (tid == 0) std::this_thread::yield();
    const bool waiting = tests::awaitWaiting(fileOf(name), 1) && awaitAsleep(tid);
    // A next turn as long as this one must still end within the slice: a release before its middle.
    const bool withinTheSlice = std::chrono::steady_clock::now() < taken + 18ms;
    lock.release();
    next.join();
    if (!waiting) return First::Neither;
    // A thread that ran only after the slice was over (a busy machine) finds the waiter first.
    if (!withinTheSlice || (first == First::TheWaiter && had >= taken + 20ms)) return std::nullopt;
    return first.load();
  }
};

// Without the mechanism the kernel's race decides, so each case hands over several times: every
// hand-over must go as the case says.
TEST_P(KeptSlice, DecidesWhoGoesFirst) {
  const std::string name = "Global\\Test_Kept_Slice";
  constexpr int kHandOvers = 5;
  const First expected = GetParam() == LetGo::WithinTheSlice ? First::TheProcessesNextTurn : First::TheWaiter;
  int judged = 0;
  for (int attempt = 0; attempt < 3 * kHandOvers && judged < kHandOvers; ++attempt) {
    const std::optional<First> first = handOver(name);
    if (!first) continue;
    ++judged;
    EXPECT_EQ(*first, expected) << (expected == First::TheWaiter ? "the process took a new slice before the waiter"
                                                                 : "the waiter came before the process's next turn");
  }
  if (judged == 0) GTEST_SKIP() << "the machine was too busy to hand over within a slice";
}

INSTANTIATE_TEST_SUITE_P(LetGo, KeptSlice, ::testing::Values(LetGo::WithinTheSlice, LetGo::AfterTheSlice),
                         [](const ::testing::TestParamInfo<LetGo>& info) {
                           return info.param == LetGo::WithinTheSlice ? "WithinTheSlice" : "AfterTheSlice";
                         });

}  // namespace
