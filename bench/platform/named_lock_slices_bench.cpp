// How the named lock shares its turns between processes, with real processes on one lock:
//
// - Kept slices: 4 processes that keep the lock for their next turns (keepForThisProcess after each
//   turn, as a process does after it agreed a session key with a token of the older kind) beside
//   one that never keeps, each taking turns of about 1 ms without pause; then 2 that keep beside 2
//   that never keep, each pausing 1 ms between its turns. Prints each process's turns per second,
//   its longest wait for a turn, the longest run of turns a process held without another
//   process's turn between them, and the longest run of its turns each had within 1 ms of asking
//   (without a wait), also up to the take of its last turn: on a loaded machine a turn itself can
//   last far beyond its 1 ms while its process waits for a processor, and that the lock cannot
//   shorten. Goal: no run of either kind longer than a slice (40 ms) plus 5 ms, none up to its
//   last take longer than the slice; no wait longer than one slice per other process plus a turn.
// - The order the kernel gives: 16 processes queue one after another for a held lock (each seen
//   in the kernel's queue before the next starts); once it is let go, the order they got it in is
//   compared with the order they came, pair by pair (120 pairs per round). Linux wakes every
//   waiter of a file lock at once and they race: the figures show how far from first come, first
//   served that is.
//
// Run from a scratch folder: the locks go to a folder made under the working folder.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/support/KernelQueue.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::NamedLock;

constexpr const char* kName = "Global\\Bench_Slices_Lock";
constexpr auto kTurnWork = 1ms;
constexpr auto kNoWait = 1ms;

// Shared by the processes through an anonymous shared mapping; written only under the lock.
struct Board {
  int lastHolder = -1;
  Clock::time_point runStart;
  long order = 0;  // the next place in the order the lock was had
};

struct Figures {
  long turns = 0;
  double seconds = 0;
  double longestWaitMs = 0;
  double longestRunMs = 0;
  double longestUnwaitedRunMs = 0;
  double longestUnwaitedTakesMs = 0;  // the same runs up to the take of their last turn
};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

template <typename T>
T* sharedArray(size_t count) {
  void* memory = ::mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return new (memory) T[count];
}

// A turn's work: mostly a wait for the token's answer.
void workFor(Clock::duration length) { std::this_thread::sleep_for(length); }

// One process's turns until `end`, `pause` apart; the run it is in ends when another process's turn
// comes, its run without a wait when it waits for a turn longer than kNoWait.
Figures takeTurns(int me, bool keeps, Clock::duration pause, Board& board, Clock::time_point end) {
  NamedLock lock(kName);
  Figures figures;
  const auto begin = Clock::now();
  Clock::time_point unwaitedSince;
  while (Clock::now() < end) {
    const auto asked = Clock::now();
    if (!lock.acquire(5000ms)) continue;
    const auto had = Clock::now();
    figures.longestWaitMs = std::max(figures.longestWaitMs, msBetween(asked, had));
    if (had - asked > kNoWait || unwaitedSince == Clock::time_point()) unwaitedSince = had;
    if (board.lastHolder != me) {
      board.lastHolder = me;
      board.runStart = had;
    }
    workFor(kTurnWork);
    if (keeps) lock.keepForThisProcess();
    const auto done = Clock::now();
    figures.longestRunMs = std::max(figures.longestRunMs, msBetween(board.runStart, done));
    figures.longestUnwaitedRunMs = std::max(figures.longestUnwaitedRunMs, msBetween(unwaitedSince, done));
    figures.longestUnwaitedTakesMs = std::max(figures.longestUnwaitedTakesMs, msBetween(unwaitedSince, had));
    ++figures.turns;
    lock.release();
    std::this_thread::sleep_for(pause);
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return figures;
}

void keptSlices(int seconds, int keepers, int neverKeep, Clock::duration pause) {
  const int all = keepers + neverKeep;
  Board* board = sharedArray<Board>(1);
  Figures* figures = sharedArray<Figures>(static_cast<size_t>(all));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> children;
  for (int i = 0; i < all; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      figures[i] = takeTurns(i, i < keepers, pause, *board, end);
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  std::printf("kept slices: %d processes that keep the lock after each turn of %lld ms, %d that never keep, "
              "%lld us between a process's turns\n",
              keepers, static_cast<long long>(kTurnWork.count()), neverKeep,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(pause).count()));
  double worstRun = 0, worstUnwaited = 0, worstTakes = 0, worstWait = 0, never = 0, keeperMean = 0;
  for (int i = 0; i < all; ++i) {
    const Figures& f = figures[i];
    const double rate = f.seconds > 0 ? f.turns / f.seconds : 0;
    std::printf("  %-14s %7.1f turns/s  longest wait %7.1f ms  longest run %7.1f ms  without a wait %7.1f ms "
                "(to its last take %5.1f ms)\n",
                (i < keepers ? "keeper #" + std::to_string(i + 1) : "never keeps #" + std::to_string(i - keepers + 1))
                    .c_str(),
                rate, f.longestWaitMs, f.longestRunMs, f.longestUnwaitedRunMs, f.longestUnwaitedTakesMs);
    worstRun = std::max(worstRun, f.longestRunMs);
    worstUnwaited = std::max(worstUnwaited, f.longestUnwaitedRunMs);
    worstTakes = std::max(worstTakes, f.longestUnwaitedTakesMs);
    worstWait = std::max(worstWait, f.longestWaitMs);
    (i < keepers ? keeperMean : never) += rate / (i < keepers ? keepers : neverKeep);
  }
  std::printf("  a process that never keeps: %.1f turns/s on average, a keeper %.1f turns/s\n", never, keeperMean);
  std::printf("  longest run %.1f ms, without a wait %.1f ms (goal <= 45; to its last take %.1f ms, goal <= 40), "
              "longest wait %.1f ms (goal <= %d)\n",
              worstRun, worstUnwaited, worstTakes, worstWait, 41 * (all - 1));
  ::munmap(board, sizeof(Board));
  ::munmap(figures, sizeof(Figures) * static_cast<size_t>(all));
}

// One round: `waiters` processes queue one after another behind this one's hold; returns the
// inversions among their pairs.
int orderRound(int waiters, const std::string& file, long* gotAt) {
  NamedLock lock(kName);
  if (!lock.acquire(5000ms)) return -1;
  Board* board = sharedArray<Board>(1);
  std::vector<pid_t> children;
  for (int i = 0; i < waiters; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      NamedLock mine(kName);
      if (mine.acquire(30000ms)) {
        gotAt[i] = board->order++;
        workFor(100us);
        mine.release();
      }
      ::_exit(0);
    }
    children.push_back(child);
    if (!tests::awaitWaiting(file, i + 1)) std::fprintf(stderr, "waiter %d did not queue\n", i);
  }
  lock.release();
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  ::munmap(board, sizeof(Board));
  int inversions = 0;
  for (int i = 0; i < waiters; ++i) {
    for (int j = i + 1; j < waiters; ++j) inversions += gotAt[j] < gotAt[i];
  }
  return inversions;
}

// Processes that keep every core busy until they are killed.
std::vector<pid_t> busyEveryCore() {
  std::vector<pid_t> busy;
  for (long i = ::sysconf(_SC_NPROCESSORS_ONLN); i > 0; --i) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    busy.push_back(child);
  }
  return busy;
}

void kernelOrder(int rounds, bool loaded) {
  constexpr int kWaiters = 16;
  const std::string file = NamedLock::lockFilePath(kName);
  long* gotAt = sharedArray<long>(kWaiters);
  std::printf("the kernel's order: %d processes queued one after another, %d pairs per round, %s\n", kWaiters,
              kWaiters * (kWaiters - 1) / 2, loaded ? "with every core kept busy" : "on the machine as it is");
  const std::vector<pid_t> busy = loaded ? busyEveryCore() : std::vector<pid_t>();
  int fewest = 1 << 30, most = 0, rightFirst = 0;
  long all = 0;
  for (int round = 0; round < rounds; ++round) {
    const int inversions = orderRound(kWaiters, file, gotAt);
    fewest = std::min(fewest, inversions);
    most = std::max(most, inversions);
    all += inversions;
    rightFirst += gotAt[0] == 0;
  }
  for (pid_t child : busy) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::printf("  inversions per round: %d-%d, %.1f on average; the first to come was served first in %d of %d rounds\n",
              fewest, most, static_cast<double>(all) / rounds, rightFirst, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));
  }
  std::string folder = (std::filesystem::current_path() / "named_lock_slices.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("VELQOR_LOCK_DIR", folder.c_str(), 1);
  keptSlices(seconds, 4, 1, 0ms);
  keptSlices(seconds, 2, 2, 1ms);
  kernelOrder(10, false);
  kernelOrder(10, true);
  std::filesystem::remove_all(folder);
  return 0;
}
