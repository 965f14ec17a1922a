#pragma once
// Descriptors that a forked child closes as it starts (before fork() returns in it), for files
// whose kernel locks belong to the open file: a child sharing the open file would keep its
// parent's lock alive after the parent died, or let go of it with an unlock of its own. A
// descriptor that an exec would carry over is closed by O_CLOEXEC; this covers a child that goes
// on without exec.
//
// A descriptor made and added, or removed and closed, inside one NoForkWithin scope is never seen
// half way by a child: a fork waits for the scope. Safe from any thread; the list lives as long as
// the process.
namespace platform::closed_in_forked_child {

// Holds off forks for its scope. Only around calls that return at once (opening or closing a file),
// never around a wait: every fork of the process waits behind it.
class NoForkWithin {
 public:
  NoForkWithin() noexcept;
  ~NoForkWithin();
  NoForkWithin(const NoForkWithin&) = delete;
  NoForkWithin& operator=(const NoForkWithin&) = delete;
};

// A child forked from now on closes `fd` (unless remove()d first).
void add(int fd);
// Before the owner closes `fd` itself: a child no longer closes that number.
void remove(int fd);

}  // namespace platform::closed_in_forked_child
