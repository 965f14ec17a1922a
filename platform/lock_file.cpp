#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/closed_in_forked_child.h"
#include "platform/file_release_watch.h"

namespace platform::lock_file {
namespace {

Taken tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Taken::Held;
    if (errno != EINTR) return errno == EWOULDBLOCK ? Taken::Busy : Taken::Failed;
  }
}

}  // namespace

int open(int folder, const std::string& name, std::string& problem) {
  // Opened for writing though never written: a holder's death then closes a file opened for
  // writing, which wakes its waiters.
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link in the file's place.
    const int why = errno;
    problem = why == ELOOP ? std::string("is a link, not a plain file")
                           : "cannot be opened (" + std::string(std::strerror(why)) + ")";
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "is not a plain file";
    ::close(fd);
    return -1;
  }
  closed_in_forked_child::add(fd);
  return fd;
}

void close(int fd) {
  if (fd < 0) return;
  closed_in_forked_child::remove(fd);
  ::close(fd);
}

Taken lockWhileReleased(int fd, std::chrono::milliseconds patience) {
  const Taken first = tryLock(fd);
  if (first != Taken::Busy || patience <= std::chrono::milliseconds::zero()) return first;
  const FileReleaseWatch watch(fd);
  uint64_t releasesCounted = watch.seen();
  auto giveUpAt = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const uint64_t seen = watch.seen();
    if (seen != releasesCounted) {
      releasesCounted = seen;
      giveUpAt = std::chrono::steady_clock::now() + patience;
    }
    const Taken taken = tryLock(fd);
    if (taken != Taken::Busy || std::chrono::steady_clock::now() >= giveUpAt) return taken;
    watch.sleepUntil(seen, giveUpAt);
  }
}

void unlock(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  // The touch comes after the unlock: a waiter it wakes finds the file free. It changes only the
  // file's times, so it needs no free block either.
  ::futimens(fd, nullptr);
}

void showProgress(int fd) { ::futimens(fd, nullptr); }

}  // namespace platform::lock_file
