#include "platform/lock/lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/closed_in_forked_child.h"
#include "platform/fresh_in_forked_child.h"

namespace platform::lock_file {
namespace {

// The lock is the file's first byte; the waiters' marks are single bytes from kMarks on, each at
// the microsecond it was placed.
constexpr off_t kMarks = 1;

struct flock bytes(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}
struct flock firstByte(short type) { return bytes(type, 0, 1); }

// The descriptors whose locks belong to their open file (see lock_file.h), in this process.
struct OwnedByOpenFile {
  std::mutex guard;
  std::set<int> fds;
};
fresh_in_forked_child::PerProcess<OwnedByOpenFile> ownedByOpenFile;

bool ofOpenFile(int fd) {
  OwnedByOpenFile& owned = ownedByOpenFile.get();
  std::lock_guard<std::mutex> hold(owned.guard);
  return owned.fds.count(fd) != 0;
}

// The fcntl command that does `command` (F_SETLK, F_SETLKW, F_GETLK) for the descriptor's locks.
int commandFor(int fd, int command) {
  if (!ofOpenFile(fd)) return command;
  return command == F_SETLK ? F_OFD_SETLK : command == F_SETLKW ? F_OFD_SETLKW : F_OFD_GETLK;
}

// Whether this process has the file open by another descriptor too.
bool openElsewhereHere(int fd, const struct stat& file) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(fds)) {
    const int other = std::atoi(entry->d_name);
    struct stat info {};
    if (entry->d_name[0] == '.' || other == fd || other == ::dirfd(fds)) continue;
    found = ::fstat(other, &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino;
    if (found) break;
  }
  ::closedir(fds);
  return found;
}

Taken setLock(int fd, int command) {
  command = commandFor(fd, command);
  for (;;) {
    struct flock range = firstByte(F_WRLCK);
    if (::fcntl(fd, command, &range) == 0) return Taken::Held;
    if (errno == EINTR) continue;  // a signal the host handles: the waiter joins the queue again
    if (errno == EAGAIN || errno == EACCES) return Taken::Busy;
    // The kernel saw a cycle of processes waiting for each other's lock files: the other side's
    // wait ends by its time-out, so ask again shortly rather than fail.
    if (errno == EDEADLK && (command == F_SETLKW || command == F_OFD_SETLKW)) {
      ::poll(nullptr, 0, 10);
      continue;
    }
    return Taken::Failed;
  }
}

int openIn(int folder, const std::string& name, int flags) {
  return ::openat(folder, name.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

std::string whyNot(int why) {
  if (why == ELOOP) return "is a link, not a plain file";
  if (why == ENOENT) return "is missing";
  return "cannot be opened (" + std::string(std::strerror(why)) + ")";
}

}  // namespace

int open(int folder, const std::string& name, bool make, std::string& problem, bool& noRoom) {
  noRoom = false;
  // A child forked meanwhile would otherwise keep the file open.
  closed_in_forked_child::NoForkWithin noFork;
  bool made = false;
  int fd = -1;
  if (make) {
    fd = openIn(folder, name, O_CREAT | O_EXCL);
    made = fd >= 0;
  }
  if (fd < 0 && (!make || errno == EEXIST)) fd = openIn(folder, name, 0);
  if (fd < 0) {
    const int why = errno;
    noRoom = why == ENOSPC || why == EDQUOT || why == EROFS;
    problem = whyNot(why);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "is not a plain file";
    ::close(fd);
    return -1;
  }
  // Whatever the umask.
  if (made && (info.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  if (openElsewhereHere(fd, info)) {
    OwnedByOpenFile& owned = ownedByOpenFile.get();
    std::lock_guard<std::mutex> hold(owned.guard);
    owned.fds.insert(fd);
  }
  closed_in_forked_child::add(fd);
  return fd;
}

void close(int fd) {
  // Closing it would let go of the process's own locks on the file, which another copy may hold.
  if (fd < 0 || ofOpenFile(fd)) return;
  closed_in_forked_child::NoForkWithin noFork;
  closed_in_forked_child::remove(fd);
  ::close(fd);
}

Taken tryLock(int fd) { return setLock(fd, F_SETLK); }

Taken lock(int fd) { return setLock(fd, F_SETLKW); }

void unlock(int fd) {
  if (fd < 0) return;
  struct flock range = firstByte(F_UNLCK);
  ::fcntl(fd, commandFor(fd, F_SETLK), &range);
}

off_t markOfNow() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return kMarks + std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

off_t markWaiting(int fd, off_t since) {
  // Another process may have marked the same microsecond.
  const int command = commandFor(fd, F_SETLK);
  for (off_t mark = std::max(since, kMarks); fd >= 0 && mark < std::max(since, kMarks) + 4; ++mark) {
    struct flock range = bytes(F_WRLCK, mark, 1);
    if (::fcntl(fd, command, &range) == 0) return mark;
  }
  return 0;
}

void unmarkWaiting(int fd, off_t mark) {
  if (fd < 0 || mark == 0) return;
  struct flock range = bytes(F_UNLCK, mark, 1);
  ::fcntl(fd, commandFor(fd, F_SETLK), &range);
}

Waiter firstWaiter(int fd, off_t from, off_t before) {
  // The kernel names the first lock it keeps in the range, and keeps each process's after those of
  // the processes that locked before it: a waiter's mark is its only lock on the file.
  from = std::max(from, kMarks);
  const int command = commandFor(fd, F_GETLK);
  for (int look = 0; fd >= 0 && from < before && look < 4; ++look) {
    struct flock range = bytes(F_WRLCK, from, before - from);
    if (::fcntl(fd, command, &range) != 0 || range.l_type == F_UNLCK) return {};
    if (range.l_start >= from) return {range.l_pid, range.l_start};
    if (range.l_len == 0) return {};
    from = range.l_start + range.l_len;
  }
  return {};
}

pid_t holderOf(int fd) {
  struct flock range = firstByte(F_WRLCK);
  if (fd < 0 || ::fcntl(fd, commandFor(fd, F_GETLK), &range) != 0) return kUnseen;
  if (range.l_type == F_UNLCK) return kFree;
  if (range.l_type == F_RDLCK) return kReaders;
  // A pid this process does not see reads 0; a lock of an open file (not of a process) reads -1.
  return range.l_pid > 0 ? range.l_pid : kUnseen;
}

}  // namespace platform::lock_file
