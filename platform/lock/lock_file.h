#pragma once
// One lock file: a plain file whose first byte the kernel keeps locked for its holder (a POSIX
// record lock, fcntl F_SETLK), never anything written in it. Whatever the file holds, it is free
// exactly when no live process has that byte locked: the kernel lets go of a process's lock when
// the process ends (killed too), and a forked child or an exec'd program that keeps the
// descriptor never inherits it, so a lock always belongs to the live process that took it.
//
// Who holds it is the kernel's word too (holderOf). Read locks are not this library's: processes
// that share the file as readers can pass it along among themselves without ever letting it go, so
// a reader is never named as a holder.
#include <sys/types.h>

#include <string>

namespace platform::lock_file {

// Opens `name` in the folder open as `folder` for locking, without writing to it: a full file
// system refuses nothing here that an existing file needs. A link in its place is not followed. A
// missing file is made when `make`, mode 0600 whatever the umask (the user's own folders).
// -1 when it cannot be had, with what stood in the way in `problem` (missing, no plain file there,
// or the system's reason, such as too many open files). The descriptor is closed by an exec and in
// a forked child (see closed_in_forked_child.h). `noRoom` tells whether the folder's file system
// takes no new file (full, read-only) while another folder's might.
// Closing any descriptor of the file lets go of this process's lock on it: a process keeps one
// descriptor per lock file and never opens it a second time. A file that the process has open by
// another descriptor already (another copy of this library, loaded by another path, keeps a lock
// state of its own) is locked through its own open file instead (Linux's open file description
// locks): those exclude the process's own other locks as they exclude another process's, belong
// to no process (others read their holder as kUnseen), and so the copies exclude each other
// however they come and go; such a descriptor is never closed, as that would let go of the
// process's locks that the other copy holds.
int open(int folder, const std::string& name, bool make, std::string& problem, bool& noRoom);
void close(int fd);

enum class Taken { Held, Busy, Failed };
// One try, without waiting. Failed when its file system takes no file locks.
Taken tryLock(int fd);
// Waits in the kernel's queue of the file's waiters until it is this process's: the kernel wakes
// them all when the holder lets go and they race for it. A process stopped or killed while it waits
// holds no place and keeps no one waiting. Failed when its file system takes no file locks.
Taken lock(int fd);
void unlock(int fd);

// A process that waits for the lock marks itself so: a lock on a byte of its own past the first,
// placed at the time it began to wait (`since`, a markOfNow(): every process of a time namespace
// reads the same clock), so that the marks of those that waited longer lie lower. A holder that lets go while others wait
// gives way to them before its own next turn, which would otherwise most often take the lock again
// before a woken waiter runs. The mark, 0 when none could be made.
off_t markOfNow();
off_t markWaiting(int fd, off_t since);
void unmarkWaiting(int fd, off_t mark);

// Another process marked as waiting (mark 0: none).
struct Waiter {
  pid_t pid = 0;
  off_t mark = 0;
  bool operator==(const Waiter& other) const { return pid == other.pid && mark == other.mark; }
};
// The other process whose mark in [from, before) was placed first. A lock of another kind that
// reaches into that range from below is no mark, and one to the end of any file hides none.
Waiter firstWaiter(int fd, off_t from, off_t before);

// The holder of the file's lock as the kernel tells it: kFree when no other process holds it,
// kReaders when processes share it as readers, kUnseen when one holds it that this process cannot
// name (one in a pid namespace it does not see, or a lock of an open file), else its pid.
constexpr pid_t kFree = -1;
constexpr pid_t kUnseen = 0;
constexpr pid_t kReaders = -2;
pid_t holderOf(int fd);

}  // namespace platform::lock_file
