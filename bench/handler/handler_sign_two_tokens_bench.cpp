// Two tokens plugged in side by side share one cross-process lock: what signers on a token that
// keeps its session key (product 33, firmware 1.5.0) get while signers on one of the older kind,
// which agrees a new key with each process that comes (firmware 1.4.7), keep that lock for slices
// of their turns. Prints the newer token's signatures per second with 4 processes signing on it
// alone and with 4 more signing on the older token at once, and the older token's beside it. Goal:
// no signature fails (the share each token's users get is reported, not a goal: the one lock is
// held for the turns of both). The tokens are emulated on the virtual HID bus; the program starts
// the emulator, then runs itself again with the virtual bus library in place of hidapi's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"

namespace {

using bench::Measured;
using bench::TokenKind;
constexpr TokenKind kKeepsKey{"BENCH2T150", "1.5.0"};
constexpr TokenKind kNewKeyEachChallenge{"BENCH2T147", "1.4.7"};
constexpr int kProcesses = 4;

struct Crowd {
  Crowd(const TokenKind* kind, int count) : token(kind), processes(count) {}
  const TokenKind* token;
  int processes;
  int results[2] = {-1, -1};
  std::vector<Measured> measured;
};

// Starts every crowd's processes, lets them sign together for `seconds`, and collects what each
// measured; false when a process found no key pair or did not finish.
bool signTogether(std::vector<Crowd>& crowds, int seconds) {
  int ready[2], start[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0) return false;
  std::vector<pid_t> children;
  int all = 0;
  for (Crowd& crowd : crowds) {
    if (::pipe(crowd.results) != 0) return false;
    for (int i = 0; i < crowd.processes; ++i, ++all) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(start[1]);
        bench::measureInThisProcess(crowd.token->serial, 1, seconds, ready[1], start[0], crowd.results[1]);
      }
      children.push_back(child);
    }
    ::close(crowd.results[1]);
  }
  ::close(start[0]);
  ::close(ready[1]);
  bool allReady = true;
  for (int i = 0; i < all; ++i) {
    char byte = 0;
    allReady = allReady && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  }
  ::close(start[1]);  // the start
  bool whole = allReady;
  for (Crowd& crowd : crowds) {
    Measured one;
    while (allReady && ::read(crowd.results[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
      crowd.measured.push_back(one);
    }
    ::close(crowd.results[0]);
    whole = whole && crowd.measured.size() == static_cast<size_t>(crowd.processes);
  }
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  return whole;
}

double rateOf(const Crowd& crowd, long& failures) {
  double rate = 0;
  for (const Measured& m : crowd.measured) {
    rate += m.perSecond();
    failures += m.failures;
  }
  return rate;
}

void printCrowd(const std::string& what, const Crowd& crowd) {
  for (size_t i = 0; i < crowd.measured.size(); ++i) {
    bench::printMeasured(what + " #" + std::to_string(i + 1) + ":", crowd.measured[i]);
  }
}

int compare(int seconds) {
  std::vector<Crowd> alone{{&kKeepsKey, kProcesses}};
  std::vector<Crowd> beside{{&kKeepsKey, kProcesses}, {&kNewKeyEachChallenge, kProcesses}};
  std::vector<Crowd> olderAlone{{&kNewKeyEachChallenge, kProcesses}};
  if (!signTogether(alone, seconds) || !signTogether(beside, seconds) || !signTogether(olderAlone, seconds)) {
    std::fprintf(stderr, "a measuring process did not finish\n");
    return 1;
  }
  printCrowd("1.5.0 alone", alone[0]);
  printCrowd("1.5.0 beside 1.4.7", beside[0]);
  printCrowd("1.4.7 beside 1.5.0", beside[1]);
  printCrowd("1.4.7 alone", olderAlone[0]);
  long failures = 0;
  const double newerAlone = rateOf(alone[0], failures);
  const double newerBeside = rateOf(beside[0], failures);
  const double olderBeside = rateOf(beside[1], failures);
  const double older = rateOf(olderAlone[0], failures);
  const double kept = newerAlone > 0 ? newerBeside / newerAlone : 0;
  std::printf("firmware 1.5.0, %d processes: %.1f signatures/s alone, %.1f beside %d processes on 1.4.7 (%.2fx)\n",
              kProcesses, newerAlone, newerBeside, kProcesses, kept);
  std::printf("firmware 1.4.7, %d processes: %.1f signatures/s alone, %.1f beside %d processes on 1.5.0 (%.2fx)\n",
              kProcesses, older, olderBeside, kProcesses, older > 0 ? olderBeside / older : 0);
  if (failures != 0) std::printf("%ld signatures failed\n", failures);
  const bool met = failures == 0;
  std::printf("goal (no failure) %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runBesideTokens(argc, argv, compare, kKeepsKey, kNewKeyEachChallenge);
}
