#pragma once
// One lock file: a plain file whose lock the kernel holds (flock), never anything written in it.
// Whatever the file holds (nothing, bytes of another program or of an older version), it is free
// exactly when no live process has it locked: the kernel lets go of a holder's lock when its last
// descriptor of the file closes, so also when it dies. A process of an older version that
// flock()s the same file excludes this one and is excluded by it.
//
// A holder shows that it is working by touching the file (its modification time), which a waiter
// reads: opening, closing or locking the file changes nothing there, so only a holder's work
// counts as progress.
#include <sys/types.h>

#include <ctime>
#include <string>

namespace platform::lock_file {

// Opens `name` in the folder open as `folder`, made empty (0600) when missing, without writing
// to it: a full file system refuses nothing here that an existing file needs. A link in its place
// is not followed. -1 when it cannot be had, with what stood in the way in `problem` (no plain
// file there, or the system's reason, such as too many open files). The descriptor is closed by an
// exec and in a forked child (see closed_in_forked_child.h). `noRoom` tells whether the folder's
// file system takes no new file (full, read-only) while another folder's might.
int open(int folder, const std::string& name, std::string& problem, bool& noRoom);
void close(int fd);

enum class Taken { Held, Busy, Failed };
// One try, without waiting. Failed when its file system takes no file locks.
Taken tryLock(int fd);
// Waits in the kernel's queue of the file's waiters until it is this descriptor's: the kernel wakes
// them all when the file is let go and they race for it (the one that queued first mostly wins).
// A process stopped or killed while it waits holds nothing
// and keeps no one waiting. Failed when its file system takes no file locks.
Taken lock(int fd);
void unlock(int fd);

// Shows the processes waiting for the file that its holder is working: the file's times change,
// nothing else, so it needs no free block.
void touch(int fd);
// When the file was last touched (its modification time); zero when it cannot be read.
timespec touchedAt(int fd);

// Whether the process holding the file's lock is one whose touches this process may take as
// progress: one of its own user's, or root's. A file any user may lock (the machine's) may be held
// by a user who touches it only to look busy; such a holder is waited for only up to the time-out.
// False when the holder cannot be told (none, one in a pid namespace this process does not see, no
// /proc).
bool heldByATrustedUser(int fd);

}  // namespace platform::lock_file
