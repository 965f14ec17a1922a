#pragma once
// Processes of one user that take a named lock in turns, each where a user meets it: outside any
// namespace, in a user namespace that maps the user alone (a rootless container), or in one nested
// in another (as bwrap --unshare-user --unshare-pid makes it: the user is uid 0 of the first and
// the user again in the second). Their locks go to a FakeMachine's places.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/lock/lock_folder.h"
#include "platform/lock/named_lock.h"
#include "platform/paths.h"
#include "tests/platform/FakeMachine.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

namespace tests {

// One byte through a pipe: the steps of two processes, in order.
struct Signal {
  int ends[2] = {-1, -1};
  Signal() { (void)!::pipe(ends); }
  ~Signal() {
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  void give(char byte) const { (void)!::write(ends[1], &byte, 1); }
  char take() const {
    char byte = 0;
    return ::read(ends[0], &byte, 1) == 1 ? byte : '?';
  }
};

// A: held by all processes, T: by this process alone (another holds it), U: unavailable, N: none.
inline char holdOf(platform::NamedLock::Hold hold) {
  switch (hold) {
    case platform::NamedLock::Hold::AllProcesses: return 'A';
    case platform::NamedLock::Hold::ThisProcess: return 'T';
    case platform::NamedLock::Hold::Unavailable: return 'U';
    case platform::NamedLock::Hold::None: return 'N';
  }
  return '?';
}

// The user, not root: a root run acts as a user of the test's own (`forker`: the process that
// forked this one).
inline bool becomeTheUser(uid_t user, pid_t forker) {
  if (::geteuid() != 0) return true;
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return false;
  tests::dieWithParent(forker);  // the change of user cleared the request
  // As any process of the user: the change of user made /proc/self root's, which would keep the
  // process from writing its own namespace's maps.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

inline bool written(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return done;
}

// A new user namespace in which `inside` is this process's uid (and gid) of the namespace it
// leaves, as an unprivileged process may map itself.
inline bool intoUserNamespace(uid_t inside, gid_t insideGroup) {
  const std::string user = std::to_string(::geteuid()), group = std::to_string(::getegid());
  return ::unshare(CLONE_NEWUSER) == 0 && written("/proc/self/setgroups", "deny") &&
         written("/proc/self/uid_map", std::to_string(inside) + " " + user + " 1") &&
         written("/proc/self/gid_map", std::to_string(insideGroup) + " " + group + " 1");
}

// RootInside: uid 0 of a namespace of its own (`unshare -r`), which is the user.
enum class Where { Outside, OneLevel, Nested, RootInside };

inline bool enter(Where where) {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  switch (where) {
    case Where::Outside: return true;
    case Where::OneLevel: return intoUserNamespace(user, group) && ::geteuid() == user;
    case Where::Nested: return intoUserNamespace(0, 0) && intoUserNamespace(user, group) && ::geteuid() == user;
    case Where::RootInside: return intoUserNamespace(0, 0) && ::geteuid() == 0;
  }
  return false;
}

// In a forked process: it becomes the machine's user in `where`, with its locks in the machine's
// places. False when that cannot be had here.
inline bool asTheUserIn(const FakeMachine& machine, Where where, pid_t forker) {
  if (!becomeTheUser(machine.user, forker) || !enter(where)) return false;
  ::unsetenv("VELQOR_LOCK_DIR");
  platform::lock_folder::replacePlaces(machine.places);
  return true;
}

// Whether a process of the user can be had `where` on this machine.
inline bool canRunIn(const FakeMachine& machine, Where where) {
  const pid_t forker = ::getpid();
  OwnedChild probe(forkDyingWithParent());
  if (probe.pid() == 0) ::_exit(asTheUserIn(machine, where, forker) ? 0 : 1);
  return exitCodeOf(probe.wait()) == 0;
}

// The user's own folders beside the shared name in the machine's /tmp.
inline size_t ownFoldersIn(const FakeMachine& machine) {
  return platform::paths::ownFoldersBeside(machine.places.sharedTemp, "velqor-locks-" + machine.id(), machine.user)
      .size();
}

constexpr const char* kTurnsLock = "Global\\Test_Turns";

// A process of the user that takes the lock and lets it go, in `where`: its hold.
inline char takesAndLeaves(const FakeMachine& machine, Where where,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(300)) {
  Signal answer;
  const pid_t forker = ::getpid();
  OwnedChild taker(forkDyingWithParent());
  if (taker.pid() == 0) {
    if (!asTheUserIn(machine, where, forker)) {
      answer.give('S');
      ::_exit(1);
    }
    platform::NamedLock lock(kTurnsLock);
    const platform::NamedLock::Hold hold = lock.acquireHold(timeout);
    if (platform::NamedLock::holdsSomething(hold)) lock.release();
    answer.give(holdOf(hold));
    ::_exit(0);
  }
  const char hold = answer.take();
  taker.wait();
  return hold;
}

// Two processes of the user: the first takes the lock and keeps it while `between` runs (in this
// process) and the second tries; then it lets go and the second takes it. Their holds, as
// letters: "ATA" when they exclude each other (first holder, second while held, second
// afterwards).
inline std::string twoProcessesTakeTurns(const FakeMachine& machine, Where first, Where second,
                                         const std::function<void()>& between = {}) {
  using namespace std::chrono_literals;
  Signal firstHolds, secondTried, answers;
  const pid_t forker = ::getpid();
  OwnedChild holder(forkDyingWithParent());
  if (holder.pid() == 0) {
    if (!asTheUserIn(machine, first, forker)) {
      answers.give('S');  // S: no such process can be had here
      firstHolds.give('y');
      ::_exit(1);
    }
    platform::NamedLock lock(kTurnsLock);
    answers.give(holdOf(lock.acquireHold(2000ms)));
    firstHolds.give('y');
    secondTried.take();
    ::_exit(0);  // lets go as it ends
  }
  const std::string firstHold(1, answers.take());
  firstHolds.take();
  if (between) between();
  OwnedChild waiter(forkDyingWithParent());
  if (waiter.pid() == 0) {
    if (!asTheUserIn(machine, second, forker)) {
      answers.give('S');
      secondTried.give('y');
      answers.give('S');
      ::_exit(1);
    }
    platform::NamedLock lock(kTurnsLock);
    const platform::NamedLock::Hold whileHeld = lock.acquireHold(100ms);
    if (platform::NamedLock::holdsSomething(whileHeld)) lock.release();
    answers.give(holdOf(whileHeld));
    secondTried.give('y');
    answers.give(holdOf(lock.acquireHold(5000ms)));
    ::_exit(0);
  }
  const std::string whileHeld(1, answers.take());
  const std::string afterwards(1, answers.take());
  holder.wait();
  waiter.wait();
  return firstHold + whileHeld + afterwards;
}

}  // namespace tests
