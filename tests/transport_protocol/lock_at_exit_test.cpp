// A thread that takes locks, logs and exchanges while its process exits reads nothing freed: the
// probe program ends cleanly (under the sanitizers of its build) every time, whether it leaves
// main() or calls exit().
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

extern char** environ;

namespace {

constexpr int kRuns = 20;

// Runs the probe; its exit status, with what it wrote to standard error in `errors`.
int runProbe(const std::string& how, const std::string& errorFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = VELQOR_LOCK_AT_EXIT_PROBE;
  std::vector<char*> arguments = {program.data(), const_cast<char*>(how.c_str()), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // A report of freed memory read while the leak checker stops the threads can hang the probe
  // inside the sanitizer: a run that has not ended after a minute has failed.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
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
  const std::string errors = temp.path() + "/errors";
  for (int run = 0; run < kRuns; ++run) {
    const std::string how = run % 2 == 0 ? "return" : "exit";
    SCOPED_TRACE("run " + std::to_string(run) + ", " + how);
    const int status = runProbe(how, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                << tests::readWholeFile(errors);
  }
}

}  // namespace
