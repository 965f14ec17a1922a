/*
 * Runs a program in a forked child with extra environment variables and its output sent to a log
 * file, and reaps it. waitForExit and running both poll with WNOHANG; once the child is reaped
 * they set pid_ to -1 and keep its status in status_, so later calls answer from status_. stop
 * sends SIGTERM, waits up to 5 s, then sends SIGKILL.
 */
#include "tests/manager/harness/ChildProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/DiesWithParent.h"

namespace gui_harness {

ChildProgram::~ChildProgram() { stop(); }

bool ChildProgram::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                         const std::string& logFile) {
  if (argv.empty()) return false;
  pid_ = tests::forkDyingWithParent();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // setenv runs only in the child, so the test process keeps its own environment; the 1 makes
    // each given value replace an inherited one.
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setpgid(0, 0);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    // The null entry ends the list that execvp reads; if exec fails, the child ends with 127
    // through _exit.
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    ::_exit(127);
  }
  return true;
}

int ChildProgram::waitForExit(int timeoutMs) {
  // Already reaped: the code comes from the kept status, so a repeated call returns the same
  // value.
  if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  // Counts sleeps, not clock time: a 5000 ms bound gives 251 checks, and each sleep may run longer
  // than 20 ms.
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      // Death by a signal also gives -1, the same value as a time-out.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool ChildProgram::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    status_ = status;
    return false;
  }
  return true;
}

void ChildProgram::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // -1 with pid_ still above 0 means the child is still running; a child killed by the signal has
  // pid_ -1 and is not killed again.
  if (waitForExit(5000) == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace gui_harness
