// A thread that takes locks, logs and exchanges while its process exits reads nothing freed: the
// probe program ends cleanly (under the sanitizers of its build) every time, whether it leaves
// main() or calls exit().
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/ShellCommand.h"
#include "tests/support/ShellQuote.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr int kRuns = 20;

// A report of freed memory read while the sanitizer stops the threads can hang the probe inside
// the sanitizer: the shell runner's one-minute limit ends such a run, and it fails.
tests::ShellResult runProbe(const std::string& how) {
  return tests::runShell(tests::shellQuoted(VELQOR_LOCK_AT_EXIT_PROBE) + " " + how, true);
}

TEST(LockAtExit, AThreadTakingLocksWhileTheProcessExitsReadsNothingFreed) {
  tests::TempFolder temp, registry;
  // A settled settings file: the log level is then served from the settings cache.
  const std::string hive = registry.path() + "/HKLM.reg";
  std::ofstream(hive) << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:3\n";
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(hive.c_str(), old), 0);
  tests::ScopedEnvironment environment;
  environment.set("TMPDIR", temp.path());
  // Leaks are not what this looks for; the leak checker, stopping every thread at exit, only adds
  // a way for a report to hang.
  environment.set("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  environment.set("VELQOR_REGISTRY_DIR", registry.path());
  // A lock folder named that others may write to: every lock passes it over and notes why.
  const std::string refused = temp.path() + "/open-to-all";
  ASSERT_EQ(::mkdir(refused.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(refused.c_str(), 0777), 0);
  environment.set("VELQOR_LOCK_DIR", refused);
  for (int run = 0; run < kRuns; ++run) {
    const std::string how = run % 2 == 0 ? "return" : "exit";
    SCOPED_TRACE("run " + std::to_string(run) + ", " + how);
    const tests::ShellResult probe = runProbe(how);
    EXPECT_EQ(probe.status, 0) << probe.output;
  }
}

}  // namespace
