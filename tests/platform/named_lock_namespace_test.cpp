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
#include <functional>
#include <string>

#include "platform/lock/lock_folder.h"
#include "platform/lock/named_lock.h"
#include "platform/paths.h"
#include "tests/platform/FakeMachine.h"
#include "tests/platform/LockTakers.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

using tests::Where;

constexpr int kNoNamespace = 77;
constexpr uid_t kTheUser = 4242;  // the user a root run of the test acts as
const char* const kName = "Global\\Test_Namespace";
using tests::becomeTheUser;
using tests::holdOf;
using tests::Signal;

// A machine of the user the test acts as: a root run acts as a user of its own.
struct MachineOfTheUser : tests::FakeMachine {
  MachineOfTheUser() {
    actAs(::geteuid() == 0 ? kTheUser : ::geteuid());
    places.systemRun.clear();
  }
};

struct SandboxCase {
  const char* name;
  Where first, second;
  bool home = true;  // else only /tmp serves, whose folder names carry the user id
};

// Whatever namespaces a process of the user runs in (none, one that maps the user alone, one
// nested in another whose map names the first one's uid 0, which is the user, or one whose uid 0
// is the user), processes that share the lock folders exclude each other, and none leaves a
// folder behind.
TEST(NamedLockNamespace, ProcessesInEverySandboxFormExcludeEachOtherAndLeaveNoFolder) {
  const SandboxCase cases[] = {
      {"two in namespaces that map the user alone", Where::OneLevel, Where::OneLevel},
      {"two in nested namespaces", Where::Nested, Where::Nested},
      {"a holder outside, a nested process tries", Where::Outside, Where::Nested},
      {"a nested holder, a process outside tries", Where::Nested, Where::Outside},
      {"a holder outside, one as uid 0 of its own namespace tries, no home", Where::Outside, Where::RootInside, false},
      {"a holder as uid 0 of its own namespace, one outside tries, no home", Where::RootInside, Where::Outside, false},
  };
  for (const SandboxCase& c : cases) {
    SCOPED_TRACE(c.name);
    MachineOfTheUser machine;
    if (!c.home) machine.places.home.clear();
    if (!tests::canRunIn(machine, c.first) || !tests::canRunIn(machine, c.second)) {
      GTEST_SKIP() << "no nested user namespace can be made here";
    }
    EXPECT_EQ(tests::twoProcessesTakeTurns(machine, c.first, c.second), "ATA")
        << "A: held by all processes, T: by this process alone (another holds it), U: unavailable; first "
           "holder, second while held, second afterwards";
    EXPECT_EQ(tests::ownFoldersIn(machine), 0u) << "a process left a folder of its own in /tmp";
  }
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

using tests::ownFoldersIn;

// A home the user cannot write and a session folder; another user squats the shared name and
// fills /tmp (a small tmpfs of a mount namespace of the test's own), so that the first process
// can make no folder of its own there and locks in the session's alone. Once /tmp is freed, a
// second process that makes one of its own still meets the first in the session's folder, and the
// first takes that one at its next lock instead of making another.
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
            (ownAfter == 1 ? 0 : 64));
  }
  const int code = tests::exitCodeOf(host.wait());
  if (code == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be had here";
  EXPECT_EQ(code & 8, 0) << "the first process did not take the lock in the session's folder";
  EXPECT_EQ(code & 16, 0) << "the second process took the lock the first holds (or could not try it)";
  EXPECT_EQ(code & 32, 0) << "the second process made no folder of its own in the freed /tmp";
  EXPECT_EQ(code & 64, 0) << "the first process made a second folder of its own beside the second's";
  EXPECT_EQ(code & ~(8 | 16 | 32 | 64), 0) << code;
}

// Runs `inside` in a process of the test's own whose /tmp is a small tmpfs of a mount namespace
// of its own; what it answers, or "no namespace" where none can be had (root only).
std::string withASmallTmp(const tests::FakeMachine& machine, const std::function<std::string()>& inside) {
  int answer[2];
  if (::pipe(answer) != 0) return "no pipe";
  tests::OwnedChild host(tests::forkDyingWithParent());
  if (host.pid() == 0) {
    ::close(answer[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("velqor-small-tmp", machine.places.sharedTemp.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=1777") !=
            0) {
      ::_exit(kNoNamespace);
    }
    const std::string text = inside();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  return tests::exitCodeOf(host.wait()) == kNoNamespace ? "no namespace" : text;
}

// Another user fills /tmp after the user's shared folder was made: a lock whose file is not there
// yet cannot have it made there, and is taken in the home's folder, which every process of the
// user meets; two processes still exclude each other.
TEST(NamedLockNamespace, AnotherUserFillingTmpLeavesTheLockToTheHomesFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files and a mount namespace need root";
  MachineOfTheUser machine;
  const std::string holds = withASmallTmp(machine, [&machine] {
    ::mkdir(machine.sharedName().c_str(), 0700);
    (void)!::chown(machine.sharedName().c_str(), machine.user, machine.user);
    fill(machine.places.sharedTemp);
    return tests::twoProcessesTakeTurns(machine, Where::Outside, Where::Outside);
  });
  if (holds == "no namespace") GTEST_SKIP() << "no private mount namespace can be had here";
  EXPECT_EQ(holds, "ATA") << "A: held by all processes, T: by this process alone, U: unavailable; first holder, "
                             "second while held, second afterwards";
}

}  // namespace
