// The fork gate of a module: a fork waits until no entry of another thread is inside, an entry made
// inside an entry passes a fork that waits, a thread may fork from inside an entry, and a forked
// child enters afresh from any of its threads. Each case runs in a child of the test under an
// alarm, so a case that hangs fails by SIGALRM instead of hanging the test.
//
// The test's own fork handler, registered after the gate's, runs before it: it tells the case that
// a fork has begun, so the case acts while the fork waits at the gate.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "platform/fork_gate.h"
#include "tests/support/InChild.h"
#include "tests/support/ThreadInFutex.h"

namespace {

// Allocations made while a case counts them; a child stops counting in the test's own handler,
// which runs after the gate's.
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
void stopCounting() { g_counting = false; }

void* allocate(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

using platform::fork_gate::Entry;

constexpr unsigned kCaseSeconds = 20;
enum CaseEnd { kRight = 0, kWrong = 1, kNoChild = 2 };

// One flag the threads of a case wait on, never for a time.
class Flag {
 public:
  void raise() {
    std::lock_guard<std::mutex> hold(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return raised_; });
  }
  bool raised() {
    std::lock_guard<std::mutex> hold(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

std::atomic<Flag*> g_forkBegun{nullptr};
void noteForkBegun() {
  if (Flag* flag = g_forkBegun.load()) flag->raise();
}

// Registered at the first case, after the gate's handler (made as the program started).
bool registerForkNote() {
  static const bool registered = ::pthread_atfork(noteForkBegun, nullptr, stopCounting) == 0;
  return registered;
}

// A thread of the forked child enters the gate and leaves it.
bool enterFromAnotherThread() {
  bool entered = false;
  std::thread other([&] {
    Entry inside;
    entered = platform::fork_gate::depth() == 1;
  });
  other.join();
  return entered;
}

// The status of a child the calling thread forks: its exit code, or kNoChild.
int forkAndWait(const std::function<int()>& inChild) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(inChild());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return kNoChild;
  return WIFEXITED(status) ? WEXITSTATUS(status) : kNoChild;
}

int runCase(const std::function<int()>& body) {
  if (!registerForkNote()) return kNoChild;
  return tests::inChild([&] {
    ::alarm(kCaseSeconds);
    return body();
  });
}

TEST(ForkGate, AForkWaitsUntilNoOtherThreadIsInside) {
  EXPECT_EQ(runCase([] {
              Flag inside, forkDone;
              std::atomic<pid_t> forkerTid{0};
              std::atomic<bool> forkReturned{false}, left{false};
              g_forkBegun = nullptr;
              std::thread caller([&] {
                {
                  Entry entry;
                  inside.raise();
                  // Inside until the fork either waits for this entry or went ahead without waiting.
                  while (!forkReturned.load() && (forkerTid.load() == 0 || !tests::waitingInAFutex(forkerTid.load()))) {
                    ::sched_yield();
                  }
                  left = true;  // still inside: the entry ends after this
                }
                forkDone.wait();  // parked, not allocating, while the fork copies the process
              });
              inside.wait();
              int childEnd = kNoChild;
              std::thread forker([&] {
                forkerTid = static_cast<pid_t>(::syscall(SYS_gettid));
                const pid_t child = ::fork();
                if (child == 0) ::_exit(left.load() && enterFromAnotherThread() ? kRight : kWrong);
                forkReturned = true;
                int status = 0;
                if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
                  childEnd = WEXITSTATUS(status);
                }
              });
              forker.join();
              forkDone.raise();
              caller.join();
              return childEnd;
            }),
            kRight)
      << "the child was forked while another thread was inside, or could not enter";
}

TEST(ForkGate, AnEntryInsideAnEntryPassesAForkThatWaits) {
  EXPECT_EQ(runCase([] {
              Flag inside, forkBegun;
              int nestedDepth = 0;
              g_forkBegun = &forkBegun;
              std::thread caller([&] {
                Entry outer;
                inside.raise();
                forkBegun.wait();
                Entry nested;  // a callback calling back in while a fork waits for the outer entry
                nestedDepth = platform::fork_gate::depth();
              });
              inside.wait();
              const int childEnd = forkAndWait([] { return kRight; });
              caller.join();
              return childEnd == kRight && nestedDepth == 2 ? kRight : kWrong;
            }),
            kRight);
}

TEST(ForkGate, AThreadForksFromInsideAnEntryAndTheChildEntersAgain) {
  EXPECT_EQ(runCase([] {
              g_forkBegun = nullptr;
              Entry entry;
              const int childEnd = forkAndWait([] { return enterFromAnotherThread() ? kRight : kWrong; });
              return childEnd;
            }),
            kRight);
}

// The child of a process whose other threads were inside sets the gate up where it is, allocating
// nothing (an allocator another thread was inside would stay locked in the child for ever), and
// the forking thread's entry gives it back there: a fork from the child takes it at once.
TEST(ForkGate, AChildForkedBesideEntriesAllocatesNothingAndItsEntryGivesTheGateBack) {
  EXPECT_EQ(runCase([] {
              g_forkBegun = nullptr;
              Flag inside, release;
              std::thread other([&] {
                Entry entry;
                inside.raise();
                release.wait();
              });
              inside.wait();
              pid_t child = -1;
              {
                Entry entry;  // inside too: the fork does not wait for the other thread
                g_allocations = 0;
                g_counting = true;
                child = ::fork();
                g_counting = false;
              }
              if (child == 0) {
                ::alarm(kCaseSeconds);  // a gate left held would keep the next fork waiting
                const bool allocatedNothing = g_allocations.load() == 0;
                ::_exit(allocatedNothing && forkAndWait([] { return kRight; }) == kRight ? kRight : kWrong);
              }
              release.raise();
              other.join();
              int status = 0;
              if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return int{kNoChild};
              return WEXITSTATUS(status);
            }),
            kRight);
}

}  // namespace
