// Signatures per second on one token with one process and with four processes at once, on a token
// that keeps its session key (firmware 1.5.0) and on one that agrees a new key at every challenge
// (product 33, firmware 1.4.7). On the older token each process's challenge replaces the key of
// the others, so nearly every signature of the four runs after a renewal: the time a signature
// of the four takes beyond one of the single process is what a renewal costs. Goal (firmware
// 1.5.0): the four together at least 0.9x the one alone; every signature of both tokens succeeds.
// The tokens are emulated on the virtual HID bus; the program starts the emulator, then runs
// itself again with the virtual bus library in place of hidapi's.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"

namespace {

using bench::Measured;
constexpr int kProcesses = 4;

using bench::TokenKind;
constexpr TokenKind kKeepsKey{"BENCHMP150", "1.5.0"};
constexpr TokenKind kNewKeyEachChallenge{"BENCHMP147", "1.4.7"};

double combinedRate(const std::vector<Measured>& processes, long& failures) {
  double rate = 0;
  for (const Measured& measured : processes) {
    rate += measured.perSecond();
    failures += measured.failures;
  }
  return rate;
}

// Prints the token's figures; false when a measuring process did not finish or a signature failed.
// `ratio` receives four-together over one-alone.
bool measureToken(const TokenKind& token, int seconds, double& ratio) {
  const std::vector<Measured> alone = bench::signInProcesses(token.serial, 1, 1, seconds);
  const std::vector<Measured> together = bench::signInProcesses(token.serial, kProcesses, 1, seconds);
  if (alone.size() != 1 || together.size() != static_cast<size_t>(kProcesses)) {
    std::fprintf(stderr, "a measuring process did not finish (token %s)\n", token.serial);
    return false;
  }
  const std::string name = std::string("firmware ") + token.firmware;
  bench::printMeasured(name + ", one process:", alone[0]);
  for (size_t i = 0; i < together.size(); ++i) {
    bench::printMeasured(name + ", four processes, #" + std::to_string(i + 1) + ":", together[i]);
  }
  long failures = alone[0].failures;
  const double combined = combinedRate(together, failures);
  const double single = alone[0].perSecond();
  ratio = single > 0 ? combined / single : 0;
  std::printf("%s: one process %.1f signatures/s, four processes %.1f signatures/s together (%.2fx)\n",
              name.c_str(), single, combined, ratio);
  if (single > 0 && combined > 0) {
    std::printf("%s: a signature of the four takes %.2f ms of the token's time, one alone %.2f ms: %.2f ms more\n",
                name.c_str(), 1000.0 / combined, 1000.0 / single, 1000.0 / combined - 1000.0 / single);
  }
  if (failures != 0) std::printf("%s: %ld signatures failed\n", name.c_str(), failures);
  return failures == 0;
}

int compare(int seconds) {
  double keepsKeyRatio = 0, newKeyRatio = 0;
  const bool keepsKeyOk = measureToken(kKeepsKey, seconds, keepsKeyRatio);
  const bool newKeyOk = measureToken(kNewKeyEachChallenge, seconds, newKeyRatio);
  std::printf("firmware 1.4.7: the extra time per signature of the four above is the cost of one renewal "
              "(a challenge before nearly every signature)\n");
  std::printf("firmware 1.5.0: four processes together %.2fx one alone (goal >= 0.9)\n", keepsKeyRatio);
  const bool met = keepsKeyOk && newKeyOk && keepsKeyRatio >= 0.9;
  std::printf("goal %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runBesideTokens(argc, argv, compare, kKeepsKey, kNewKeyEachChallenge);
}
