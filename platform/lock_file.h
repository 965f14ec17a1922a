#pragma once
// One lock file: a plain file whose lock the kernel holds (flock), never anything written in it.
// Whatever the file holds (nothing, bytes of another program or of an older version), it is free
// exactly when no live process has it locked: the kernel lets go of a holder's lock when its last
// descriptor of the file closes, so also when it dies. A process of an older version that
// flock()s the same file excludes this one and is excluded by it.
#include <chrono>
#include <string>

namespace platform::lock_file {

// Opens `name` in the folder open as `folder`, made empty (0600) when missing, without writing
// to it: a full file system refuses nothing here that an existing file needs. A link in its place
// is not followed. -1 when it cannot be had, with what stood in the way in `problem` (no plain
// file there, or the system's reason, such as too many open files). The descriptor is closed by an
// exec and in a forked child (see closed_in_forked_child.h).
int open(int folder, const std::string& name, std::string& problem);
void close(int fd);

enum class Taken { Held, Busy, Failed };
// Locks the file, sleeping until its holder lets go (see file_release_watch.h). A wait gives up
// (Busy) only once `patience` has passed with no release seen: however many processes take the
// file before this one, each release they make shows the lock is moving and starts the patience
// afresh, so only a holder that keeps it (stopped, hung) makes the wait end. A patience of zero
// is one try. Failed when its file system takes no file locks.
Taken lockWhileReleased(int fd, std::chrono::milliseconds patience);
// Lets go of the file and wakes the processes waiting for it.
void unlock(int fd);
// Tells the processes waiting for the file, which its holder keeps, that the holder is working
// (see lockWhileReleased): the file's times change, nothing else.
void showProgress(int fd);

}  // namespace platform::lock_file
