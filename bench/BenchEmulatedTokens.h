// Benchmarks of one emulator program's tokens: the program is started with the library's own client
// identity and the given tokens, then the benchmark runs itself again beside it (see
// BenchRelaunch.h for why a child).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchRelaunch.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace bench {

// `tokens`: the emulator's --token options. Returns the child's exit status, 1 when the emulator
// did not start.
inline int runAgainBesideEmulator(char** argv, const char* emulatorProgram, const char* hidbusDir,
                                  const std::vector<std::string>& tokens) {
  tests::TempFolder home, registry;
  std::filesystem::create_directories(home.path() + "/client-security");
  std::vector<std::string> arguments = {"--make-issuer", "jfddqtctr-b9",
                                        home.path() + "/client-security/velqor-dsc.pfx", "Kol$ve%83"};
  for (const std::string& token : tokens) {
    arguments.push_back("--token");
    arguments.push_back(token);
  }
  testbed::EmulatorProcess emulator(emulatorProgram, arguments);
  if (!emulator.start()) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }
  pointCoreAtTestBed(home.path(), registry.path(), hidbusDir);
  ::setenv("VELQOR_BENCH_WITH_EMULATOR", "1", 1);
  const int status = runSelfAgain(argv);
  emulator.stop();
  return status;
}

}  // namespace bench
