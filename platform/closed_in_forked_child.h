#pragma once
// Descriptors that a forked child closes as it starts (before fork() returns in it), for files
// whose kernel locks belong to the open file: a child sharing the open file would keep its
// parent's lock alive after the parent died, or let go of it with an unlock of its own. A
// descriptor that an exec would carry over is closed by O_CLOEXEC; this covers a child that goes
// on without exec.
//
// Safe from any thread; the list lives as long as the process.
namespace platform::closed_in_forked_child {

// A child forked from now on closes `fd` (unless remove()d first).
void add(int fd);
// Before the owner closes `fd` itself: a child no longer closes that number.
void remove(int fd);

}  // namespace platform::closed_in_forked_child
