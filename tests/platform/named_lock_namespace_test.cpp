// Locks in hosts that see the machine differently: in a user namespace that does not map root (a
// rootless container, a sandbox), whose folders on the way show an owner it cannot name; and in a
// mount namespace whose small /tmp another user squats and fills, then frees.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/lock_folder.h"
#include "platform/named_lock.h"
#include "platform/paths.h"
#include "tests/platform/FakeMachine.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

constexpr int kNoNamespace = 77;
constexpr uid_t kTheUser = 4242;  // the user a root run of the test acts as
const char* const kName = "Global\\Test_Namespace";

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

// The user, not root: a root run acts as a user of the test's own.
bool becomeTheUser(uid_t user, pid_t test) {
  if (::geteuid() != 0) return true;
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return false;
  tests::dieWithParent(test);  // the change of user cleared the request
  // As any process of the user: the change of user made /proc/self root's, which would keep the
  // process from writing its own namespace's maps.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// A user namespace of the user's own that maps only the user: root and everyone else are
// unnamed there.
bool inAUserNamespaceOfOurOwn() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << user << " " << user << " 1";
  std::ofstream("/proc/self/gid_map") << group << " " << group << " 1";
  // Unmapped, the user would be the overflow uid too, the owner of every folder on the way.
  return ::geteuid() == user;
}

char holdOf(NamedLock::Hold hold) {
  switch (hold) {
    case NamedLock::Hold::AllProcesses: return 'A';
    case NamedLock::Hold::ThisProcess: return 'T';
    case NamedLock::Hold::Unavailable: return 'U';
    case NamedLock::Hold::None: return 'N';
  }
  return '?';
}

// Two processes of the user: the first takes the lock and keeps it while the second tries, then
// lets go and the second takes it. Their holds, as letters: "A" + "T" + "A" when they exclude each
// other.
std::string twoProcessesTakeTurns(const platform::lock_folder::Places& places) {
  Signal firstHolds, secondTried, answers;
  tests::OwnedChild first(tests::forkDyingWithParent());
  if (first.pid() == 0) {
    platform::lock_folder::replacePlaces(places);
    NamedLock lock(kName);
    const NamedLock::Hold held = lock.acquireHold(2000ms);
    answers.give(holdOf(held));
    firstHolds.give('y');
    secondTried.take();
    ::_exit(0);  // lets go as it ends
  }
  const std::string firstHold(1, answers.take());
  firstHolds.take();
  tests::OwnedChild second(tests::forkDyingWithParent());
  if (second.pid() == 0) {
    platform::lock_folder::replacePlaces(places);
    NamedLock lock(kName);
    const NamedLock::Hold whileHeld = lock.acquireHold(100ms);
    if (NamedLock::holdsSomething(whileHeld)) lock.release();
    answers.give(holdOf(whileHeld));
    secondTried.give('y');
    answers.give(holdOf(lock.acquireHold(5000ms)));
    ::_exit(0);
  }
  const std::string whileHeld(1, answers.take());
  const std::string afterwards(1, answers.take());
  first.wait();
  second.wait();
  return firstHold + whileHeld + afterwards;
}

// Made by a user who is not root, the namespace maps that user alone: "/", /tmp and the test's
// folders of root show as the overflow uid, yet two processes of the user exclude each other.
TEST(NamedLockNamespace, TwoProcessesInAUserNamespaceWithoutRootExcludeEachOther) {
  tests::FakeMachine machine;
  machine.actAs(::geteuid() == 0 ? kTheUser : ::geteuid());
  machine.places.systemRun.clear();
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t test = ::getpid();
  tests::OwnedChild sandbox(tests::forkDyingWithParent());
  if (sandbox.pid() == 0) {
    ::close(answer[0]);
    if (!becomeTheUser(machine.user, test) || !inAUserNamespaceOfOurOwn()) ::_exit(kNoNamespace);
    ::unsetenv("VELQOR_LOCK_DIR");
    const std::string holds = twoProcessesTakeTurns(machine.places);
    (void)!::write(answer[1], holds.data(), holds.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  char holds[8] = {};
  const ssize_t length = ::read(answer[0], holds, sizeof holds - 1);
  ::close(answer[0]);
  const int status = sandbox.wait();
  if (tests::exitCodeOf(status) == kNoNamespace) GTEST_SKIP() << "no user namespace can be made here";
  ASSERT_GT(length, 0);
  EXPECT_STREQ(holds, "ATA") << "A: held by all processes, T: by this process alone (another holds it), "
                                "U: unavailable; first holder, second while held, second afterwards";
}

// Makes files in the mount at `folder` until it takes no more: no block, no inode left.
void fill(const std::string& folder) {
  const std::string block(4096, 'f');
  for (int i = 0;; ++i) {
    const int fd = ::open((folder + "/fill-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    (void)!::chown((folder + "/fill-" + std::to_string(i)).c_str(), 65534, 65534);
  }
}

void unfill(const std::string& folder) {
  for (int i = 0; ::unlink((folder + "/fill-" + std::to_string(i)).c_str()) == 0; ++i) {
  }
}

// In a process of the machine's user, whose locks go to the machine's places.
void takeLocksAsTheUserOf(const tests::FakeMachine& machine, pid_t host) {
  if (!becomeTheUser(machine.user, host)) ::_exit(2);
  ::unsetenv("VELQOR_LOCK_DIR");
  platform::lock_folder::replacePlaces(machine.places);
}

size_t ownFoldersIn(const tests::FakeMachine& machine) {
  return platform::paths::ownFoldersBeside(machine.places.sharedTemp, "velqor-locks-" + machine.id(), machine.user)
      .size();
}

// A home the user cannot write and a session folder; another user squats the shared name and
// fills /tmp (a small tmpfs of a mount namespace of the test's own), so that the first process
// can make no folder of its own there and locks in the session's alone. Once /tmp is freed, a
// second process that makes one of its own still meets the first in the session's folder, and the
// first makes its own folder of /tmp at its next lock.
TEST(NamedLockNamespace, ProcessesOfTheUserShareAFolderWhateverAnotherUserDoesToTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's squat needs root";
  tests::FakeMachine machine;
  machine.actAs(kTheUser);
  machine.places.systemRun.clear();
  machine.startSession();
  ::chmod(machine.places.home.c_str(), 0555);
  tests::OwnedChild host(tests::forkDyingWithParent());
  if (host.pid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("velqor-small-tmp", machine.places.sharedTemp.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=1777") !=
            0) {
      ::_exit(kNoNamespace);
    }
    tests::takenByAnotherUser(machine.sharedName());
    fill(machine.places.sharedTemp);
    Signal firstHolds, secondTried, firstAgain, answers;
    const pid_t hostPid = ::getpid();
    tests::OwnedChild first(tests::forkDyingWithParent());
    if (first.pid() == 0) {
      takeLocksAsTheUserOf(machine, hostPid);
      NamedLock lock(kName);
      answers.give(holdOf(lock.acquireHold(2000ms)));
      firstHolds.give('y');
      secondTried.take();
      lock.release();
      if (NamedLock::holdsSomething(lock.acquireHold(2000ms))) lock.release();  // its next lock
      firstAgain.give('y');
      ::_exit(0);
    }
    const char firstHold = answers.take();
    firstHolds.take();
    unfill(machine.places.sharedTemp);  // the other user frees /tmp, the squat stays
    tests::OwnedChild second(tests::forkDyingWithParent());
    if (second.pid() == 0) {
      takeLocksAsTheUserOf(machine, hostPid);
      NamedLock lock(kName);
      answers.give(holdOf(lock.acquireHold(100ms)));
      ::_exit(0);
    }
    const char whileHeld = answers.take();
    second.wait();
    const size_t ownBefore = ownFoldersIn(machine);
    secondTried.give('y');
    firstAgain.take();
    first.wait();
    const size_t ownAfter = ownFoldersIn(machine);
    // Exit code: the holds and counts, one digit each where they are as they should be.
    ::_exit((firstHold == 'A' ? 0 : 8) | (whileHeld == 'T' ? 0 : 16) | (ownBefore == 1 ? 0 : 32) |
            (ownAfter == 2 ? 0 : 64));
  }
  const int code = tests::exitCodeOf(host.wait());
  if (code == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be had here";
  EXPECT_EQ(code & 8, 0) << "the first process did not take the lock in the session's folder";
  EXPECT_EQ(code & 16, 0) << "the second process took the lock the first holds (or could not try it)";
  EXPECT_EQ(code & 32, 0) << "the second process made no folder of its own in the freed /tmp";
  EXPECT_EQ(code & 64, 0) << "the first process did not make its own folder once /tmp was freed";
  EXPECT_EQ(code & ~(8 | 16 | 32 | 64), 0) << code;
}

}  // namespace
