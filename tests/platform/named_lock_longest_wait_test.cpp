// No wait lasts longer than 20 time-outs, however long its holder keeps working: a holder that
// never ends its turn (a runaway loop of exchanges) is given up on, whether it is another process
// or another thread of this one.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/lock/named_lock.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

// The waiter's time-out: its longest wait is 20 of them.
constexpr auto kPatience = 300ms;
// The holder works far longer than the longest wait, then ends its turn.
constexpr auto kHolderWorks = 40s;
constexpr auto kStepPace = 10ms;  // the work of one exchange

// Holds `lock` and works in steps, each a nested hold, until `stop` or kHolderWorks; false when a
// step held nothing.
template <typename Stop>
bool workUntil(NamedLock& lock, Stop&& stop) {
  const auto end = std::chrono::steady_clock::now() + kHolderWorks;
  while (!stop() && std::chrono::steady_clock::now() < end) {
    ::poll(nullptr, 0, static_cast<int>(kStepPace.count()));
    if (!NamedLock::holdsSomething(lock.acquireHold(0ms))) return false;
    lock.release();
  }
  return true;
}

enum class Holder { OtherProcess, OtherThread };

class NamedLockLongestWait : public tests::LocksInATempFolder, public ::testing::WithParamInterface<Holder> {};

TEST_P(NamedLockLongestWait, AHolderThatNeverEndsItsTurnIsGivenUpOn) {
  const std::string name = "Global\\Test_Longest_Wait";
  std::atomic<bool> stop{false}, holds{false}, workedToTheEnd{false};
  tests::OwnedChild process;
  int stopPipe[2] = {-1, -1};
  std::thread thread;
  if (GetParam() == Holder::OtherProcess) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(stopPipe), 0);
    const pid_t child = tests::forkDyingWithParent();
    if (child == 0) {
      NamedLock lock(name);
      if (!lock.acquire(2000ms)) ::_exit(1);
      (void)!::write(started[1], "y", 1);
      const bool worked = workUntil(lock, [&] {
        pollfd byte{stopPipe[0], POLLIN, 0};
        return ::poll(&byte, 1, 0) == 1;
      });
      lock.release();
      ::_exit(worked ? 0 : 2);
    }
    process.adopt(child);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ::close(started[1]);
  } else {
    thread = std::thread([&] {
      NamedLock same(name);
      if (!same.acquire(2000ms)) return;
      holds = true;
      workedToTheEnd = workUntil(same, [&] { return stop.load(); }) && !stop.load();
      same.release();
    });
    while (!holds.load()) std::this_thread::yield();
  }
  NamedLock lock(name);
  const NamedLock::Hold held = lock.acquireHold(kPatience);
  if (NamedLock::holdsSomething(held)) lock.release();
  // Whether the holder still works as the wait ends.
  bool stillWorking = false;
  if (GetParam() == Holder::OtherProcess) {
    stillWorking = ::waitpid(process.pid(), nullptr, WNOHANG) == 0;
    (void)!::write(stopPipe[1], "s", 1);
    EXPECT_EQ(tests::exitCodeOf(process.wait()), 0) << "a step of the holder held nothing";
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
  } else {
    stop = true;
    thread.join();
    stillWorking = !workedToTheEnd.load();
  }
  EXPECT_TRUE(stillWorking) << "the wait lasted as long as the holder's turn";
  EXPECT_EQ(held, GetParam() == Holder::OtherProcess ? NamedLock::Hold::ThisProcess : NamedLock::Hold::None);
}

INSTANTIATE_TEST_SUITE_P(Holders, NamedLockLongestWait, ::testing::Values(Holder::OtherProcess, Holder::OtherThread),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           return info.param == Holder::OtherProcess ? "OtherProcess" : "OtherThread";
                         });

}  // namespace
