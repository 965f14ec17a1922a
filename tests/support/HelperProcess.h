#pragma once
// A forked helper of a test that cannot outlive it: the child dies with the test process (even
// when that is killed), and the guard kills and reaps it on every way out of the test, a failed
// assertion's early return included. Without that a helper that pauses while holding the test's
// output pipe keeps ctest waiting until its time-out.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tests {

// fork(), with the child set to be killed when the parent ends. In the child: 0, as from fork.
inline pid_t forkHelper() {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the request took effect
  }
  return child;
}

class HelperGuard {
 public:
  explicit HelperGuard(pid_t child = -1) : child_(child) {}
  ~HelperGuard() { stop(); }
  HelperGuard(const HelperGuard&) = delete;
  HelperGuard& operator=(const HelperGuard&) = delete;

  pid_t pid() const { return child_; }
  // Guards `child` from now on (ending any child guarded before).
  void adopt(pid_t child) {
    stop();
    child_ = child;
  }
  // Kills and reaps the child now (once).
  void stop() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  // Waits for the child's own end: its exit code, -1 when it did not end normally.
  int wait() {
    int status = 0;
    const bool ended = child_ > 0 && ::waitpid(child_, &status, 0) == child_;
    child_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t child_;
};

}  // namespace tests
