#pragma once
// What the benchmarks that set the own code against OpenSSL share: a console reporter that keeps
// one time per benchmark, and a main that prints the own / OpenSSL ratios once every run is done.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) record(run);
  }

  // Prints the lines that set each own benchmark against its OpenSSL counterpart.
  virtual void printRatios() const = 0;

 protected:
  // Keeps the time of a run that counts, under the name printRatios() looks it up by.
  virtual void record(const Run& run) = 0;

  // Both times, when both benchmarks ran and the reference took a measurable time.
  bool timesOf(const std::string& own, const std::string& reference, double& ownTime, double& referenceTime) const {
    const auto a = times_.find(own);
    const auto b = times_.find(reference);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return false;
    ownTime = a->second;
    referenceTime = b->second;
    return true;
  }

  std::map<std::string, double> times_;
};

// Runs the benchmarks chosen on the command line through the reporter, then prints its ratios.
inline int runThenPrintRatios(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printRatios();
  return 0;
}

}  // namespace bench
