// How long each process waits for its turn with the token when 4 and when 16 processes sign on it
// at once, on a token that keeps its session key (firmware 1.5.0) and on one that agrees a new key
// at every challenge (product 33, firmware 1.4.7); and signatures per second of one process and of
// four together on each. A process's wait for its turn is its signature's time beyond the time one
// signature takes with the token to itself (the median of a lone process): the turns of the others
// it waited through. Goals: no signature fails; turns are served in arrival order or as good, so a
// process's longest wait stays within the work of the others queued before it (about N - 1 lone
// signatures for N processes), never a lock time-out (5000 ms). The tokens are emulated on the
// virtual HID bus; the program starts the emulator, then runs itself again with the virtual bus
// library in place of hidapi's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"

namespace {

using bench::Measured;

using bench::TokenKind;
constexpr TokenKind kKeepsKey{"BENCHTW150", "1.5.0"};
constexpr TokenKind kNewKeyEachChallenge{"BENCHTW147", "1.4.7"};
constexpr int kCrowds[] = {4, 16};
constexpr double kLockTimeOutMs = 5000;

double rateOf(const std::vector<Measured>& processes, long& failures) {
  double rate = 0;
  for (const Measured& measured : processes) {
    rate += measured.perSecond();
    failures += measured.failures;
  }
  return rate;
}

// The waits of `processes` beyond a lone signature of `loneMs`: the median of the processes'
// medians, the highest p99 and the highest of all.
void printWaits(const std::string& name, int crowd, const std::vector<Measured>& processes, double loneMs) {
  std::vector<double> medians;
  double p99 = 0, longest = 0;
  for (const Measured& measured : processes) {
    medians.push_back(std::max(0.0, measured.p50Ms - loneMs));
    p99 = std::max(p99, measured.p99Ms - loneMs);
    longest = std::max(longest, measured.maxMs - loneMs);
  }
  std::sort(medians.begin(), medians.end());
  const double median = medians.empty() ? 0 : medians[medians.size() / 2];
  std::printf("%s, %2d processes: wait for the turn median %7.1f ms  p99 %7.1f ms  max %7.1f ms  "
              "(work of the others: %7.1f ms)\n",
              name.c_str(), crowd, median, std::max(0.0, p99), std::max(0.0, longest), (crowd - 1) * loneMs);
}

// False when a measuring process did not finish, a signature failed or a wait reached the time-out.
bool measureToken(const TokenKind& token, int seconds) {
  const std::string name = std::string("firmware ") + token.firmware;
  const std::vector<Measured> alone = bench::signInProcesses(token.serial, 1, 1, seconds);
  if (alone.size() != 1) {
    std::fprintf(stderr, "the lone measuring process did not finish (token %s)\n", token.serial);
    return false;
  }
  long failures = alone[0].failures;
  const double loneMs = alone[0].p50Ms;
  const double single = alone[0].perSecond();
  bool met = true;
  for (int crowd : kCrowds) {
    const std::vector<Measured> together = bench::signInProcesses(token.serial, crowd, 1, seconds);
    if (together.size() != static_cast<size_t>(crowd)) {
      std::fprintf(stderr, "a measuring process did not finish (token %s, %d processes)\n", token.serial, crowd);
      return false;
    }
    printWaits(name, crowd, together, loneMs);
    const double combined = rateOf(together, failures);
    for (const Measured& measured : together) met = met && measured.maxMs < kLockTimeOutMs;
    if (crowd == 4) {
      std::printf("%s: one process %.1f signatures/s, four processes %.1f signatures/s together (%.2fx)\n",
                  name.c_str(), single, combined, single > 0 ? combined / single : 0);
    }
  }
  if (failures != 0) std::printf("%s: %ld signatures failed\n", name.c_str(), failures);
  return met && failures == 0;
}

int compare(int seconds) {
  const bool keepsKey = measureToken(kKeepsKey, seconds);
  const bool newKey = measureToken(kNewKeyEachChallenge, seconds);
  const bool met = keepsKey && newKey;
  std::printf("goal (every signature succeeds, no wait reaches the lock time-out) %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runBesideTokens(argc, argv, compare, kKeepsKey, kNewKeyEachChallenge);
}
