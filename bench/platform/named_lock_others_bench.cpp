// What other processes can do to a named lock's waits, as any user can with the machine's lock
// file (every user may lock it):
// - A relay: 2, then 8 processes that take the lock's byte one after another, each in the kernel's
//   queue or trying without pause from before the one before it lets go, and hold it for 0.8 of a
//   time-out each. A process that asks for the
//   lock with its time-out (1 s here) sees it change hands, so it waits on, getting its turn when the
//   kernel's race gives it one: prints each request's wait, in time-outs, and whether it got the
//   whole lock.
// - A flood: one process that holds 10,000 record locks on single bytes of the file past the lock's
//   own. The kernel walks a file's locks at every lock call: prints the turns per second of a
//   process alone on the lock beside it and on one without it, in alternating tenths of a second.
//
// Run from a scratch folder: the locks go to a folder made under the working folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::NamedLock;

constexpr const char* kName = "Global\\Bench_Others_Lock";
constexpr auto kTimeOut = 1000ms;

struct flock firstByte(short type, off_t start = 0) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = 1;
  return range;
}

// A relay process: once told (a byte on `told`), takes the byte, in the kernel's queue or, when it
// `races`, trying without pause so as to win the race against the kernel's waiters; tells the next
// one (which then queues or tries in its turn), holds it for `hold` and lets go; again.
pid_t relayProcess(const std::string& file, bool races, int told, int tellNext, Clock::duration hold, int started) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    char byte = 0;
    while (::read(told, &byte, 1) == 1) {
      struct flock take = firstByte(F_WRLCK);
      while (::fcntl(fd, races ? F_SETLK : F_SETLKW, &take) != 0) {
      }
      (void)!::write(tellNext, &byte, 1);
      (void)!::write(started, &byte, 1);
      std::this_thread::sleep_for(hold);
      struct flock free = firstByte(F_UNLCK);
      ::fcntl(fd, F_SETLK, &free);
    }
    ::_exit(0);
  }
  return child;
}

void endAll(std::vector<pid_t>& processes) {
  for (pid_t process : processes) ::kill(process, SIGKILL);
  for (pid_t process : processes) ::waitpid(process, nullptr, 0);
  processes.clear();
}

void relay(int relayers, bool races, int requests) {
  const std::string file = NamedLock::lockFilePath(kName);
  std::vector<int> ring(2 * static_cast<size_t>(relayers) + 2);  // the last pipe: the relay holds
  for (int i = 0; i <= relayers; ++i) {
    if (::pipe(&ring[2 * static_cast<size_t>(i)]) != 0) return;
  }
  const int started = ring[2 * relayers];
  std::vector<pid_t> processes;
  for (int i = 0; i < relayers; ++i) {
    const int next = (i + 1) % relayers;
    processes.push_back(
        relayProcess(file, races, ring[2 * i], ring[2 * next + 1], kTimeOut * 8 / 10, ring[2 * relayers + 1]));
  }
  (void)!::write(ring[1], "r", 1);
  char byte = 0;
  if (::read(started, &byte, 1) != 1) return;
  NamedLock lock(kName);
  std::printf("a relay of %d processes that %s, each holding the lock 0.8 of a time-out: each request's wait in "
              "time-outs:",
              relayers, races ? "race for the lock" : "queue for it");
  double longest = 0, sum = 0;
  int whole = 0;
  for (int request = 0; request < requests; ++request) {
    const auto asked = Clock::now();
    const NamedLock::Hold held = lock.acquireHold(kTimeOut);
    const double waited = std::chrono::duration<double>(Clock::now() - asked) / kTimeOut;
    if (NamedLock::holdsSomething(held)) lock.release();
    whole += held == NamedLock::Hold::AllProcesses;
    longest = std::max(longest, waited);
    sum += waited;
    std::printf(" %.1f%s", waited, held == NamedLock::Hold::AllProcesses ? "" : " (not whole)");
    std::fflush(stdout);
    std::this_thread::sleep_for(kTimeOut / 2);  // a client's requests, not a loop
  }
  std::printf("\n  %.1f on average, %.1f at longest; %d of %d requests got the whole lock\n", sum / requests, longest,
              whole, requests);
  endAll(processes);
  for (int fd : ring) ::close(fd);
}

// Turns back to back for `during`: how many.
long turnsFor(NamedLock& lock, Clock::duration during) {
  long turns = 0;
  for (const auto start = Clock::now(); Clock::now() - start < during; ++turns) {
    if (lock.acquire(kTimeOut)) lock.release();
  }
  return turns;
}

void flood(int locks) {
  NamedLock flooded(kName), alone(std::string(kName) + "_Alone");
  turnsFor(flooded, 10ms);  // its file is there from now
  const std::string file = NamedLock::lockFilePath(kName);
  int ready[2];
  if (::pipe(ready) != 0) return;
  std::vector<pid_t> processes;
  processes.push_back(::fork());
  if (processes.back() == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    int taken = 0;
    for (int i = 0; i < locks; ++i) {
      struct flock one = firstByte(F_WRLCK, 1 + 2 * i);
      taken += ::fcntl(fd, F_SETLK, &one) == 0;
    }
    (void)!::write(ready[1], &taken, sizeof taken);
    for (;;) ::pause();
  }
  int taken = 0;
  (void)!::read(ready[0], &taken, sizeof taken);
  ::close(ready[0]);
  ::close(ready[1]);
  turnsFor(flooded, 100ms);  // its first releases give way to the flood, which might be waiters
  long besideTurns = 0, aloneTurns = 0;
  for (int round = 0; round < 10; ++round) {
    aloneTurns += turnsFor(alone, 100ms);
    besideTurns += turnsFor(flooded, 100ms);
  }
  endAll(processes);
  std::printf("a flood of %d record locks on the file: %ld turns/s beside it (%.1f us each), %ld alone (%.1f us "
              "each): %.0fx the time\n",
              taken, besideTurns, 1e6 / besideTurns, aloneTurns, 1e6 / aloneTurns,
              static_cast<double>(aloneTurns) / std::max(1L, besideTurns));
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::max(1, std::atoi(argv[i] + 11));
  }
  std::string folder = (std::filesystem::current_path() / "named_lock_others.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("VELQOR_LOCK_DIR", folder.c_str(), 1);
  {
    NamedLock lock(kName);  // makes the file
    if (lock.acquire(kTimeOut)) lock.release();
  }
  for (bool races : {false, true}) {
    relay(2, races, requests);
    relay(8, races, requests);
  }
  flood(10000);
  std::filesystem::remove_all(folder);
  return 0;
}
