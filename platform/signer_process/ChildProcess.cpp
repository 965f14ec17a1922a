/*
 * Starts a program as a detached child and ends it through a pidfd. spawn() runs posix_spawn and
 * opens a pidfd on the new child at once. alive() polls that pidfd and reaps an ended child.
 * stop() signals through the pidfd and then reaps with waitid(P_PIDFD). terminateProcess() signals
 * a process that is not our child through a pidfd opened for it, without reaping.
 */
#include "platform/signer_process/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// The child is given this process's environment.
extern char** environ;

namespace platform::signer_process {
namespace {

#ifndef P_PIDFD
// Defined here only when the C library headers do not provide it.
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// Raw system calls. They return -1 and set errno on failure.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// True when the pidfd became readable (the process ended) within the time.
bool waitForExit(int pidfd, int timeoutMs) {
  // A pidfd becomes readable once its process has ended.
  pollfd wait{pidfd, POLLIN, 0};
  for (;;) {
    // A timeout of -1 waits without limit and 0 only checks. A retry after EINTR starts the full
    // timeout again.
    int ready = ::poll(&wait, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR counts as "not ended".
    return ready > 0;
  }
}

void reap(int pidfd) {
  siginfo_t info{};
  // Blocks until the child has ended and then collects and discards its status. Only EINTR is
  // retried.
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

void terminateThrough(int pidfd, int graceMs) {
  // When SIGTERM cannot be sent, this returns at once. The caller still reaps.
  if (sendSignal(pidfd, SIGTERM) != 0) return;
  if (!waitForExit(pidfd, graceMs)) {
    sendSignal(pidfd, SIGKILL);
    // After SIGKILL this waits without limit.
    waitForExit(pidfd, -1);
  }
}

}  // namespace

// Closes the pidfd without signalling, so the child keeps running unreaped.
ChildProcess::~ChildProcess() { forget(); }

void ChildProcess::forget() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
}

bool ChildProcess::spawn(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program to start";
    return false;
  }
  // A child held before is let go, not stopped.
  forget();
  std::vector<char*> arguments;
  // posix_spawn takes char* const[]. The strings of argv outlive the call.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  // Descriptors 0, 1 and 2 of the child are opened on /dev/null.
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // The tool must not share our session (a terminal hang-up) nor our blocked signals.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The flags are needed for the new session and for the empty signal mask to apply.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp, so argv[0] is used as given with no PATH search. It returns an
  // error number instead of setting errno.
  int result = ::posix_spawn(&pid, arguments[0], &files, &attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(result);
    // errno is set from the result for callers that read it.
    errno = result;
    return false;
  }
  // Our unreaped child keeps its id, so the pidfd names it for certain.
  int pidfd = openPidfd(pid);
  // Without a pidfd the child is killed and reaped at once, so no child is left running unheld.
  if (pidfd < 0) {
    error = std::string("pidfd_open: ") + std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  pid_ = pid;
  pidfd_ = pidfd;
  return true;
}

bool ChildProcess::alive() {
  if (pidfd_ < 0) return false;
  // A zero timeout only checks. A child that has not ended gives true.
  if (!waitForExit(pidfd_, 0)) return true;
  reap(pidfd_);
  forget();
  return false;
}

void ChildProcess::stop(int graceMs) {
  if (pidfd_ < 0) return;
  terminateThrough(pidfd_, graceMs);
  reap(pidfd_);
  forget();
}

// Non-positive ids are refused before any pidfd is opened.
bool terminateProcess(pid_t pid, int graceMs) {
  if (pid <= 0) return false;
  int pidfd = openPidfd(pid);
  if (pidfd < 0) return false;
  bool signalled = sendSignal(pidfd, SIGTERM) == 0;
  // There is no wait after SIGKILL and no reap, since the process is not our child. The result
  // tells only whether SIGTERM was sent.
  if (signalled && !waitForExit(pidfd, graceMs)) sendSignal(pidfd, SIGKILL);
  ::close(pidfd);
  return signalled;
}

}  // namespace platform::signer_process
