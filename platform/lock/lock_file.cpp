#include "platform/lock/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/closed_in_forked_child.h"

namespace platform::lock_file {
namespace {

Taken flockOnce(int fd, int how) {
  for (;;) {
    if (::flock(fd, how) == 0) return Taken::Held;
    if (errno != EINTR) return errno == EWOULDBLOCK ? Taken::Busy : Taken::Failed;
  }
}

}  // namespace

int open(int folder, const std::string& name, std::string& problem, bool& noRoom) {
  noRoom = false;
  // A child forked meanwhile would otherwise keep the file, and so its lock, open.
  closed_in_forked_child::NoForkWithin noFork;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link in the file's place.
    const int why = errno;
    noRoom = why == ENOSPC || why == EDQUOT || why == EROFS;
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
  closed_in_forked_child::NoForkWithin noFork;
  closed_in_forked_child::remove(fd);
  ::close(fd);
}

Taken tryLock(int fd) { return flockOnce(fd, LOCK_EX | LOCK_NB); }

// A signal the host handles ends the wait with EINTR: the waiter joins the queue again.
Taken lock(int fd) { return flockOnce(fd, LOCK_EX); }

void unlock(int fd) {
  if (fd >= 0) ::flock(fd, LOCK_UN);
}

void touch(int fd) {
  if (fd >= 0) ::futimens(fd, nullptr);
}

timespec touchedAt(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return timespec{};
  return info.st_mtim;
}

}  // namespace platform::lock_file
