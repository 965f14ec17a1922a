// Two processes signing on one token against one process with two threads: the cross-process
// lock of an exchange should share the token as fairly and as promptly between processes as the
// in-process lock does between threads. Prints each process's throughput and its p50/p99
// signature time beside those of the two threads, and whether the goal is met: the p99 of each
// of the two processes within 3x that of the two threads, and their combined throughput at least
// 0.9x. The token is an emulated one on the virtual HID bus; the program starts the emulator,
// then runs itself again with the virtual bus library in place of hidapi's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"

namespace {

using bench::Measured;
constexpr const char* kSerial = "BENCH2P1";

std::vector<Measured> run(int processes, int threads, int seconds) {
  return bench::signInProcesses(kSerial, processes, threads, seconds);
}

void print(const char* what, const Measured& m) { bench::printMeasured(what, m); }

int compare(int seconds) {
  const std::vector<Measured> threads = run(1, 2, seconds);
  const std::vector<Measured> processes = run(2, 1, seconds);
  if (threads.size() != 1 || processes.size() != 2) {
    std::fprintf(stderr, "a measuring process did not finish\n");
    return 1;
  }
  print("one process, two threads:", threads[0]);
  double combined = 0, worstP99 = 0;
  for (size_t i = 0; i < processes.size(); ++i) {
    print(("two processes, process " + std::to_string(i + 1) + ":").c_str(), processes[i]);
    combined += processes[i].perSecond();
    worstP99 = std::max(worstP99, processes[i].p99Ms);
  }
  const double throughputRatio = threads[0].perSecond() > 0 ? combined / threads[0].perSecond() : 0;
  const double p99Ratio = threads[0].p99Ms > 0 ? worstP99 / threads[0].p99Ms : 0;
  std::printf("combined throughput of the two processes: %.2fx that of the two threads (goal >= 0.9)\n",
              throughputRatio);
  std::printf("worst p99 of the two processes: %.2fx that of the two threads (goal <= 3)\n", p99Ratio);
  const bool met = throughputRatio >= 0.9 && p99Ratio <= 3.0;
  std::printf("goal %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return compare(bench::secondsOption(argc, argv));
  return bench::runBesideHidTokens(
      argv, {std::string("door=hid,serial=") + kSerial + ",product=49,interface=0,keys=ec-p256,firmware=1.5.0"});
}
