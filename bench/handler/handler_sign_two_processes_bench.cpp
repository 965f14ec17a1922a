// Two processes signing on one token against one process with two threads: the cross-process
// lock of an exchange should share the token as fairly and as promptly between processes as the
// in-process lock does between threads. Rounds of a second each way, alternating, so that a change
// of the machine's load weighs on both; prints each round's ratios (the processes' combined
// throughput and worst p99 against the threads') and whether their medians meet the goal:
// throughput at least 0.95x, p99 within 1.5x. On a token with an EC key (short turns) and on one
// with an RSA key, emulated on the virtual HID bus: the program starts the emulator, then runs
// itself again with the virtual bus library in place of hidapi's. bench/handler/compare_with_commit.sh
// runs it with an earlier commit's core library too, in one run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"

namespace {

using bench::Measured;
struct Token {
  const char* serial;
  const char* option;
};
const Token kTokens[] = {
    {"BENCH2P1", "door=hid,serial=BENCH2P1,product=49,interface=0,keys=ec-p256,firmware=1.5.0"},
    {"BENCH2P2", "door=hid,serial=BENCH2P2,product=33,interface=1,keys=rsa-2048,firmware=1.5.0"},
};

// The ratios of one round of a second each, the two threads first: combined throughput and worst
// p99 of the processes against those of the threads; false when a measuring process did not finish.
bool oneRound(const char* serial, double& throughputRatio, double& p99Ratio) {
  const std::vector<Measured> threads = bench::signInProcesses(serial, 1, 2, 1);
  const std::vector<Measured> processes = bench::signInProcesses(serial, 2, 1, 1);
  if (threads.size() != 1 || processes.size() != 2) return false;
  double combined = 0, worstP99 = 0;
  for (const Measured& process : processes) {
    combined += process.perSecond();
    worstP99 = std::max(worstP99, process.p99Ms);
  }
  throughputRatio = threads[0].perSecond() > 0 ? combined / threads[0].perSecond() : 0;
  p99Ratio = threads[0].p99Ms > 0 ? worstP99 / threads[0].p99Ms : 0;
  return true;
}

double median(std::vector<double> values) { return bench::percentile(values, 0.5); }

// Rounds that alternate the two, so that a machine whose load changes meanwhile weighs on both.
bool compareOn(const char* serial, int rounds) {
  std::vector<double> throughput, p99;
  std::string each;
  for (int round = 0; round < rounds; ++round) {
    double t = 0, p = 0;
    if (!oneRound(serial, t, p)) {
      std::fprintf(stderr, "a measuring process did not finish\n");
      return false;
    }
    throughput.push_back(t);
    p99.push_back(p);
    char text[32];
    std::snprintf(text, sizeof text, " %.2f/%.2f", t, p);
    each += text;
  }
  const double throughputRatio = median(throughput), p99Ratio = median(p99);
  const bool met = throughputRatio >= 0.95 && p99Ratio <= 1.5;
  std::printf("token %s, two processes against two threads, median of %d rounds: throughput %.2fx (goal >= 0.95), "
              "worst p99 %.2fx (goal <= 1.5): goal %s; each round's throughput/p99:%s\n",
              serial, rounds, throughputRatio, p99Ratio, met ? "met" : "missed", each.c_str());
  return met;
}

int compare(int seconds) {
  bool met = true;
  for (const Token& token : kTokens) met = compareOn(token.serial, seconds) && met;
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // "--seconds=N": N rounds of a second each way.
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return compare(bench::secondsOption(argc, argv));
  std::vector<std::string> tokens;
  for (const Token& token : kTokens) tokens.push_back(token.option);
  return bench::runBesideHidTokens(argv, tokens);
}
