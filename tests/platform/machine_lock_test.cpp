// A lock of the machine ("Global\...") is one file that root's processes and every user's take: they
// exclude each other whoever holds it and whoever comes. Root makes its folder and file; a user
// can neither make nor replace them, and where they are missing or not root's alone the user's own
// folders serve, said once.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/lock/lock_folder.h"
#include "platform/lock/named_lock.h"
#include "tests/platform/FakeMachine.h"
#include "tests/platform/LockTakers.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

constexpr uid_t kRoot = 0, kUserA = 65534, kUserB = 64999;
const std::string kName = "Global\\Test_Machine_Lock";
const std::string kFile = "Global_Test_Machine_Lock";

class MachineLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the users' processes need root to be made";
    // For the rest of this program, which holds these tests alone.
    machine.places.machineRun = machine.places.systemRun + "/velqor";
    platform::lock_folder::replacePlaces(machine.places);
  }

  // Makes the machine's folder and file as root's first lock does.
  void rootTakesOnce() {
    NamedLock lock(kName);
    ASSERT_TRUE(lock.acquire(1000ms));
    lock.release();
  }
  std::string file() const { return machine.places.machineRun + "/" + kFile; }

  tests::FakeMachine machine;
};

// A process of `who` (root as it is) that ends with what `body` returns.
template <typename Body>
tests::OwnedChild processOf(uid_t who, Body&& body) {
  const pid_t forker = ::getpid();
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) {
    if (who != kRoot && !tests::becomeTheUser(who, forker)) ::_exit(3);
    ::_exit(body());
  }
  return tests::OwnedChild(child);
}

// A process of `who` that takes the lock with no wait, tells what it got ('A' the whole lock), and
// keeps it until told to go.
tests::OwnedChild taker(uid_t who, const tests::Signal& told, const tests::Signal& go) {
  return processOf(who, [&] {
    NamedLock lock(kName);
    const NamedLock::Hold held = lock.acquireHold(0ms);
    told.give(tests::holdOf(held));
    go.take();
    if (NamedLock::holdsSomething(held)) lock.release();
    return 0;
  });
}

struct Pair {
  const char* name;
  uid_t first, second;
};

class MachineLockPairs : public MachineLock, public ::testing::WithParamInterface<Pair> {};

TEST_P(MachineLockPairs, WhoeverHoldsItKeepsTheOtherOut) {
  rootTakesOnce();
  tests::Signal firstTold, firstGo, secondTold, secondGo;
  tests::OwnedChild first = taker(GetParam().first, firstTold, firstGo);
  ASSERT_EQ(firstTold.take(), 'A');
  tests::OwnedChild second = taker(GetParam().second, secondTold, secondGo);
  EXPECT_EQ(secondTold.take(), 'T') << "the second process took the lock the first holds";
  secondGo.give('g');
  firstGo.give('g');
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Users, MachineLockPairs,
                         ::testing::Values(Pair{"RootThenUser", kRoot, kUserA}, Pair{"UserThenRoot", kUserA, kRoot},
                                           Pair{"TwoUsers", kUserA, kUserB}),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

TEST_F(MachineLock, RootMakesAFolderOnlyRootChangesAndAFileEveryUserLocks) {
  rootTakesOnce();
  struct stat folder {}, lockFile {};
  ASSERT_EQ(::lstat(machine.places.machineRun.c_str(), &folder), 0);
  ASSERT_EQ(::lstat(file().c_str(), &lockFile), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISREG(lockFile.st_mode));
  EXPECT_EQ(lockFile.st_uid, 0u);
  EXPECT_EQ(lockFile.st_mode & 07777, 0666u);
  EXPECT_EQ(NamedLock::lockFilePath(kName), file());
}

// A user who holds the machine's lock for ever and touches it as a working holder does costs a
// request of root's one time-out, not the 20 a working holder of its own may take.
TEST_F(MachineLock, AUserWhoOnlyLooksBusyIsWaitedForOneTimeOut) {
  rootTakesOnce();
  tests::Signal told, go;
  tests::OwnedChild holder = processOf(kUserA, [&] {
    NamedLock lock(kName);
    told.give(lock.acquire(0ms) ? 'y' : 'n');
    pollfd goes{go.ends[0], POLLIN, 0};
    while (::poll(&goes, 1, 10) == 0) {  // a step every 10 ms, each touching the file
      if (NamedLock::holdsSomething(lock.acquireHold(0ms))) lock.release();
    }
    lock.release();
    return 0;
  });
  ASSERT_EQ(told.take(), 'y');
  constexpr auto kTimeOut = 300ms;
  NamedLock lock(kName);
  bool atLongest = true;
  const auto start = std::chrono::steady_clock::now();
  const NamedLock::Hold held = lock.acquireHold(kTimeOut, NamedLock::ForksWhileWaiting::Wait, &atLongest);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (NamedLock::holdsSomething(held)) lock.release();
  go.give('g');
  EXPECT_EQ(held, NamedLock::Hold::ThisProcess);
  EXPECT_FALSE(atLongest);
  EXPECT_LT(waited.count(), (3 * kTimeOut).count());
  EXPECT_EQ(holder.wait(), 0);
}

// What a user meets instead of a usable machine's lock: its own folders serve, and the log says
// why once.
struct Unusable {
  const char* name;
  void (*make)(const std::string& folder, const std::string& file);
  const char* said;
};

class MachineLockUnusable : public MachineLock, public ::testing::WithParamInterface<Unusable> {};

TEST_P(MachineLockUnusable, TheUsersOwnFoldersServe) {
  ::mkdir(machine.places.machineRun.c_str(), 0755);
  GetParam().make(machine.places.machineRun, file());
  tests::Signal told;
  const std::string why = GetParam().said;
  tests::OwnedChild process = processOf(kUserA, [&] {
    NamedLock lock(kName);
    const bool own = NamedLock::lockFilePath(kName).rfind(machine.places.machineRun, 0) != 0;
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const std::vector<std::string> notes = NamedLock::takeFolderNotes();
    const bool said = std::any_of(notes.begin(), notes.end(), [&why](const std::string& note) {
      return note.find(why) != std::string::npos && note.find("own folders serve") != std::string::npos;
    });
    told.give(own && said ? tests::holdOf(held) : '-');
    return 0;
  });
  EXPECT_EQ(told.take(), 'A');
  EXPECT_EQ(process.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, MachineLockUnusable,
    ::testing::Values(
        Unusable{"NoFileYet", [](const std::string&, const std::string&) {}, "has no lock file"},
        Unusable{"FolderOpenToOthers",
                 [](const std::string& folder, const std::string& file) {
                   ::close(::open(file.c_str(), O_CREAT | O_RDONLY, 0666));
                   ::chmod(folder.c_str(), 0777);
                 },
                 "may be written by others"},
        Unusable{"FileOfAUser",
                 [](const std::string&, const std::string& file) {
                   ::close(::open(file.c_str(), O_CREAT | O_RDONLY, 0666));
                   (void)!::chown(file.c_str(), kUserB, kUserB);
                 },
                 "is not a plain file of root's"}),
    [](const ::testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

}  // namespace
