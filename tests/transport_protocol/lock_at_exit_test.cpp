// A thread that takes locks, logs and exchanges while its process exits reads nothing freed: the
// probe program ends cleanly (under the sanitizers of its build) every time, whether it leaves
// main() or calls exit().
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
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
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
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
  environment.set("VELQOR_REGISTRY_DIR", registry.path());
  environment.unset("VELQOR_LOCK_DIR");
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
