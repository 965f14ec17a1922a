#pragma once
// Whether a thread of this process sleeps in a futex (as a fork waiting at a gate does), or in
// another system call, read from /proc with plain system calls: nothing here allocates while a fork
// is near.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tests {

inline bool sleepingIn(pid_t tid, long call) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // A running thread reads "running", which is no number.
  return got > 0 && std::atol(text) == call;
}

inline bool waitingInAFutex(pid_t tid) { return sleepingIn(tid, SYS_futex); }

}  // namespace tests
