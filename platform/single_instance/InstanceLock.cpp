/*
 * Takes the single-instance lock. acquire() opens the lock file, checks that it is a regular file
 * owned by this effective user, and tries a non-blocking exclusive flock. The descriptor kept in
 * fd_ carries the lock until release() or the destructor closes it.
 */
#include "platform/single_instance/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform::single_instance {

InstanceLock::~InstanceLock() { release(); }

InstanceLock::Result InstanceLock::acquire(const std::string& path, std::string& error) {
  // A second acquire() drops any lock held first.
  release();
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which gives
  // Failed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open lock file " + path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  struct stat info {};
  // fstat checks the file actually opened, not what the path names afterwards.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    error = "lock file " + path + " is not a plain file of ours";
    return Result::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int cause = errno;
    ::close(fd);
    // Contention returns HeldElsewhere and leaves error untouched.
    if (cause == EWOULDBLOCK) return Result::HeldElsewhere;
    error = "cannot lock " + path + ": " + std::strerror(cause);
    return Result::Failed;
  }
  fd_ = fd;
  return Result::Acquired;
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor drops the flock
  fd_ = -1;
}

}  // namespace platform::single_instance
