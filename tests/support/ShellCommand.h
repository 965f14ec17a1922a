#pragma once
// Runs a shell command line for a test and collects what it prints. The command runs in a process
// group of its own, which is killed when the time limit passes or the test ends (even by a crash or
// its time-out): a tool that hangs fails its step instead of holding the test to its time-out, and
// nothing the command started outlives the test.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tests {

struct ShellResult {
  int status = -1;  // the exit code (128 + the signal that ended it); -1 when stopped or never started
  std::string output;
  bool timedOut = false;
  bool ok() const { return status == 0; }
};

// In the forked child, leader of its own process group: runs the shell and passes its exit status
// on. The test's death (SIGTERM by the kernel's parent-death signal) kills the whole group, the
// tools the shell started included, which the signal alone would leave running.
[[noreturn]] inline void superviseShell(pid_t test, const std::string& command) {
  struct sigaction endGroup {};
  endGroup.sa_handler = [](int) { ::kill(0, SIGKILL); };
  ::sigaction(SIGTERM, &endGroup, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != test) ::kill(0, SIGKILL);
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::prctl(PR_SET_PDEATHSIG, 0);
    ::signal(SIGTERM, SIG_DFL);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (shell > 0 && ::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  if (shell < 0) ::_exit(127);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// `withErrors`: standard error is collected with standard output.
inline ShellResult runShell(const std::string& command, bool withErrors = false,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ShellResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setpgid(0, 0) != 0) ::_exit(126);  // the group's kill must never reach the test's own
    ::dup2(fds[1], STDOUT_FILENO);
    if (withErrors) ::dup2(fds[1], STDERR_FILENO);
    superviseShell(parent, command);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return result;
  }
  ::setpgid(child, child);  // whichever of the two runs first
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timedOut = true;
      break;
    }
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(chunk, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // What the command left running in its group (a background job, a hung tool) ends with it.
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (result.timedOut) result.output += "\n(stopped after " + std::to_string(limit.count()) + " ms)\n";
  return result;
}

}  // namespace tests
