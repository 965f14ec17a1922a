#include "platform/lock/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/closed_in_forked_child.h"
#include "platform/lock/walked_folder.h"

namespace platform::lock_file {
namespace {

// The pid /proc/locks names as the holder of the flock on the file `info` describes; 0 when none
// is named. Lines read "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953049 0 EOF", a waiter's with "->"
// after the number.
pid_t flockHolderOf(const struct stat& info) {
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  pid_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16] = {}, access[16] = {};
    long pid = 0;
    unsigned int major = 0, minor = 0;
    uintmax_t inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%ju", kind, access, &pid, &major, &minor, &inode) != 6) continue;
    if (std::strcmp(kind, "FLOCK") == 0 && inode == info.st_ino && major == ::major(info.st_dev) &&
        minor == ::minor(info.st_dev) && pid > 0) {
      holder = static_cast<pid_t>(pid);
    }
  }
  std::fclose(locks);
  return holder;
}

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

bool heldByATrustedUser(int fd) {
  struct stat file {};
  if (fd < 0 || ::fstat(fd, &file) != 0) return false;
  const pid_t holder = flockHolderOf(file);
  struct stat process {};
  if (holder <= 0 || ::stat(("/proc/" + std::to_string(holder)).c_str(), &process) != 0) return false;
  return process.st_uid == ::geteuid() || walked_folder::countsAsRoot(process.st_uid);
}

}  // namespace platform::lock_file
