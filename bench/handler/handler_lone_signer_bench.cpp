// What a waiter that never comes costs a process that signs alone: its signatures per second alone,
// beside a process stopped (Ctrl-Z, a debugger) while it waits for the shared lock, beside another
// process's record lock on byte 1 of the lock's file and beside one from byte 1 to the end of any
// file (any user may take them on the machine's file), on a token that keeps its session key
// (product 33, firmware 1.5.0) and on one that agrees a new key at every challenge (1.4.7). Goal:
// at least 0.9x the rate alone beside each. Each signer is a new process, as a program run once is,
// signing for a second; rounds of the four alternate ("--seconds=N": N rounds). The tokens are
// emulated on the virtual HID bus; the program starts the emulator, then runs itself again with the
// virtual bus library in place of hidapi's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"
#include "bench/handler/StoppedProcess.h"
#include "tests/support/RecordLock.h"

namespace {

using bench::Measured;
using bench::TokenKind;
constexpr TokenKind kKeepsKey{"BENCHLS150", "1.5.0"};
constexpr TokenKind kNewKeyEachChallenge{"BENCHLS147", "1.4.7"};

// A process that signs until it is killed.
pid_t signerUntilKilled(const std::string& serial) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const std::vector<VelqorKeyPair> pairs = bench::keyPairsOnceReady(serial, ready[1]);
    std::vector<double> times;
    long failures = 0;
    for (;;) bench::signUntil(serial, pairs.front(), bench::Clock::now() + std::chrono::seconds(1), times, failures);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool isReady = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  return isReady ? child : -1;
}

void ended(pid_t process) {
  if (process <= 0) return;
  ::kill(process, SIGKILL);
  ::waitpid(process, nullptr, 0);
}

// Two signers; one of them is stopped while it waits for the lock, the other ends. The stopped one.
pid_t stoppedWhileItWaits(const std::string& serial) {
  const pid_t other = signerUntilKilled(serial), stopped = signerUntilKilled(serial);
  const bool wasStopped = other > 0 && stopped > 0 && bench::stopAt(stopped, bench::Place::Waiting);
  ended(other);
  if (wasStopped) return stopped;
  ended(stopped);
  return -1;
}

// A process that holds a record lock on `length` bytes of the lock's file from byte 1 (0: to the end
// of any file) until it is killed.
pid_t lockPastTheFirstByte(off_t length) {
  const std::string file = bench::lockFile();
  const pid_t child = ::fork();
  if (child == 0) {
    if (!tests::lockBytes(::open(file.c_str(), O_WRONLY | O_CLOEXEC), 1, length)) ::_exit(1);
    for (;;) ::pause();
  }
  ::poll(nullptr, 0, 100);  // its lock is taken by then, or it ended (then the rate shows nothing)
  return child;
}

double loneRate(const TokenKind& token) {
  const std::vector<Measured> one = bench::signInProcesses(token.serial, 1, 1, 1);
  return one.size() == 1 ? one.front().perSecond() : 0;
}

// Rounds of a second each way, alternating, so that a change of the machine's load weighs on all:
// the medians of the rates.
bool compareOn(const TokenKind& token, int rounds) {
  std::vector<double> alone, besideStopped, besideLock, besideLockToEnd;
  for (int round = 0; round < rounds; ++round) {
    alone.push_back(loneRate(token));
    const pid_t stopped = stoppedWhileItWaits(token.serial);
    besideStopped.push_back(stopped > 0 ? loneRate(token) : 0);
    ended(stopped);
    const pid_t locker = lockPastTheFirstByte(1);
    besideLock.push_back(loneRate(token));
    ended(locker);
    const pid_t lockerToEnd = lockPastTheFirstByte(0);
    besideLockToEnd.push_back(loneRate(token));
    ended(lockerToEnd);
  }
  const double rate = bench::percentile(alone, 0.5), stoppedRate = bench::percentile(besideStopped, 0.5),
               lockRate = bench::percentile(besideLock, 0.5), lockToEndRate = bench::percentile(besideLockToEnd, 0.5);
  const auto ratio = [rate](double beside) { return rate > 0 ? beside / rate : 0; };
  const bool met = ratio(stoppedRate) >= 0.9 && ratio(lockRate) >= 0.9 && ratio(lockToEndRate) >= 0.9;
  std::printf("firmware %s, medians of %d rounds: a signer alone %.1f signatures/s; beside a process stopped while "
              "it waits %.1f (%.2fx); beside a lock on byte 1 %.1f (%.2fx); on [1, EOF) %.1f (%.2fx): goal (>= 0.9x) "
              "%s\n",
              token.firmware, rounds, rate, stoppedRate, ratio(stoppedRate), lockRate, ratio(lockRate), lockToEndRate,
              ratio(lockToEndRate), met ? "met" : "missed");
  std::fflush(stdout);
  return met;
}

int compare(int rounds) {
  bool met = true;
  for (const TokenKind& token : {kKeepsKey, kNewKeyEachChallenge}) met = compareOn(token, rounds) && met;
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return compare(bench::secondsOption(argc, argv, 5));
  return bench::runBesideHidTokens(argv,
                                   {bench::hidTokenOption(kKeepsKey), bench::hidTokenOption(kNewKeyEachChallenge)});
}
