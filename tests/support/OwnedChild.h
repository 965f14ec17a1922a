#pragma once
// A forked helper process that its test ends in every path: a failed assertion, an early return or
// an exception leaves through the destructor, which kills and reaps it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace tests {

class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  ~OwnedChild() { kill(); }
  OwnedChild(OwnedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  OwnedChild& operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
      kill();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Owns `pid` from now on (ending any child owned before).
  void adopt(pid_t pid) {
    kill();
    pid_ = pid;
  }
  // Waits for it to end by itself; its status as waitpid gives it (-1 when there was none).
  int wait() {
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A status as waitpid gives it: the exit code, -1 when the process did not end normally (or there
// was no status).
inline int exitCodeOf(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace tests
