#pragma once
// A detached child program held through a pidfd: started with posix_spawn (no shell, standard
// streams on /dev/null, a session of its own), stopped with SIGTERM and, after a grace period,
// SIGKILL through the pidfd, and always reaped, so a stop never hits a recycled process id.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::signer_process {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // closes the pidfd; the child runs on
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path (not searched in PATH). False with `error` when it cannot start.
  bool spawn(const std::vector<std::string>& argv, std::string& error);
  // True while the child has not ended. An ended child is reaped here.
  bool alive();
  // SIGTERM, then SIGKILL after `graceMs`; reaps the child. Nothing when none is held.
  void stop(int graceMs);
  pid_t pid() const { return pid_; }
  bool held() const { return pidfd_ >= 0; }

 private:
  void forget();

  pid_t pid_ = 0;
  int pidfd_ = -1;
};

// A process that is not our child, through a pidfd opened now: SIGTERM, SIGKILL after `graceMs`
// when it has not gone. False when it no longer exists or refuses the signal.
bool terminateProcess(pid_t pid, int graceMs);

}  // namespace platform::signer_process
