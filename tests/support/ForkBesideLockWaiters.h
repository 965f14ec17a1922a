#pragma once
// A host forks while other threads of it wait for the token's cross-process lock, which another
// process holds while it is stopped (as Ctrl-Z or a debugger leaves it): fork must return while
// they still wait, whatever library they wait in, and the child must work. The test gives the
// host's calls and what its child does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/support/KernelQueue.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"
#include "transport/EngineLocks.h"

namespace tests {

// The token lock of this process goes to a folder of its own (VELQOR_LOCK_DIR), so that the test
// knows its file. Call before the process takes its first lock: the folders are found only then.
inline void useOwnLockFolder() {
  static TempFolder folder;
  ::setenv("VELQOR_LOCK_DIR", folder.path().c_str(), 1);
}

inline std::string tokenLockFile() { return platform::NamedLock::lockFilePath(engine_locks::kSharedLockName); }

// True once thread `tid` of this process sleeps in a futex (a mutex, a condition variable), false
// after 20 s.
inline bool awaitInFutex(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    char text[32] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    if (got > 0 && text[0] != 'r' && std::atol(text) == SYS_futex) return true;
    if (std::chrono::steady_clock::now() > giveUpAt) return false;
    ::poll(nullptr, 0, 1);
  }
}

struct ForkBesideLockWaiters {
  bool allWaited = false;   // every call was waiting when the fork was made
  bool forkWaited = false;  // fork returned only once the first call's wait may have timed out
  int childStatus = -1;     // as waitpid gives it
  int callsFailed = 0;      // calls that answered a failure once the holder was gone
};

// Runs each of `calls` on a thread of its own, the next once the one before waits: the first in
// the kernel's queue of the lock file, the others in a futex (behind it in this process). Then
// forks; the child exits with `inChild()`, or by SIGALRM after `childSeconds`. The stopped holder
// is ended as fork returns, so that the calls and the child take the lock then. Whether fork waited
// for the calls is told by when it returned, not by a flag the calls set as they end: a fork that
// waited for a call goes on as the call leaves its library, and the call's thread may then not
// write anything until the fork has copied the process. But that fork returns only after the
// first call's wait could end, which with the holder stopped takes the request's time-out.
inline ForkBesideLockWaiters forkBesideLockWaiters(const std::vector<std::function<bool()>>& calls,
                                                   const std::function<int()>& inChild, unsigned childSeconds) {
  ForkBesideLockWaiters outcome;
  OwnedChild holder;
  if (!holdLockInOtherProcess(engine_locks::kSharedLockName, holder) || ::kill(holder.pid(), SIGSTOP) != 0) {
    return outcome;
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  std::chrono::steady_clock::time_point firstWaiting;
  outcome.allWaited = true;
  for (size_t i = 0; i < calls.size() && outcome.allWaited; ++i) {
    std::atomic<pid_t> tid{0};
    threads.emplace_back([&, i] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      if (!calls[i]()) ++failed;
    });
    while (tid.load() == 0) std::this_thread::yield();
    outcome.allWaited = i == 0 ? awaitWaiting(tokenLockFile(), 1) : awaitInFutex(tid.load());
    if (i == 0) firstWaiting = std::chrono::steady_clock::now();
  }
  if (outcome.allWaited) {
    OwnedChild child(::fork());
    if (child.pid() == 0) {
      ::alarm(childSeconds);
      ::_exit(inChild());
    }
    outcome.forkWaited = std::chrono::steady_clock::now() - firstWaiting >=
                         std::chrono::milliseconds(engine_locks::kRequestTimeoutMs / 2);
    holder.kill();
    outcome.childStatus = child.wait();
  }
  holder.kill();
  for (std::thread& thread : threads) thread.join();
  outcome.callsFailed = failed.load();
  return outcome;
}

}  // namespace tests
