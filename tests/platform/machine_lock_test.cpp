// A lock of the machine ("Global\...") is one file that root's processes and every user's take: they
// exclude each other whoever holds it and whoever comes. Root's processes make its folder and file,
// and give them their modes whatever was there before; a user can neither make nor replace them,
// and where they are missing or unusable the user's own folders serve, said once. No one but a
// holder that lets go lengthens a wait: a holder that keeps the lock without working costs each
// request one time-out, whatever another user does with the file meanwhile.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/lock/lock_file.h"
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
 public:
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
  std::string folder() const { return machine.places.machineRun; }
  std::string file() const { return folder() + "/" + kFile; }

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

bool anyNoteSays(const std::vector<std::string>& notes, const std::string& words) {
  return std::any_of(notes.begin(), notes.end(),
                     [&words](const std::string& note) { return note.find(words) != std::string::npos; });
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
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

// What root's process meets, and under which umask: whatever the folder and file were, they end as
// the install makes them, and a user's process then takes the machine's lock with nothing said.
struct Before {
  const char* name;
  void (*make)(const std::string& folder, const std::string& file);
  // Done by root's process between its two locks (the file going while it remembers the folder).
  void (*between)(const std::string& folder, const std::string& file);
};

void madeWithMode(const std::string& path, mode_t mode) {
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode));
  ::chmod(path.c_str(), mode);
}
void folderWithMode(const std::string& folder, mode_t mode) {
  ::mkdir(folder.c_str(), mode);
  ::chmod(folder.c_str(), mode);
}
void nothing(const std::string&, const std::string&) {}

struct StateCase {
  Before before;
  mode_t umask;
};
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.before.name << " umask " << c.umask; }

class MachineLockStates : public MachineLock, public ::testing::WithParamInterface<StateCase> {};

TEST_P(MachineLockStates, EndAsTheInstallMakesThemAndServeEveryUser) {
  GetParam().before.make(folder(), file());
  tests::OwnedChild root = processOf(kRoot, [&] {
    ::umask(GetParam().umask);
    NamedLock lock(kName);
    for (int round = 0; round < 2; ++round) {
      if (!lock.acquire(1000ms)) return 1;
      lock.release();
      if (round == 0) GetParam().before.between(folder(), file());
    }
    return 0;
  });
  ASSERT_EQ(tests::exitCodeOf(root.wait()), 0) << "root's process did not get the lock";
  EXPECT_EQ(modeOf(folder()), 0755u);
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    EXPECT_EQ(modeOf(entry.path()), 0666u) << entry.path();
  }
  tests::Signal told;
  tests::OwnedChild user = processOf(kUserA, [&] {
    NamedLock lock(kName);
    const bool machines = NamedLock::lockFilePath(kName) == file();
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const bool fellBack = anyNoteSays(NamedLock::takeFolderNotes(), "own folders serve");
    told.give(machines && !fellBack ? tests::holdOf(held) : '-');
    return 0;
  });
  EXPECT_EQ(told.take(), 'A') << "the user did not take the machine's lock";
  EXPECT_EQ(user.wait(), 0);
}

// Another lock file of the machine's, which root's process does not lock here.
std::string otherFileBeside(const std::string& file) { return file + "_Other"; }

const Before kBefore[] = {
    {"Missing", nothing, nothing},
    {"Folder0700", [](const std::string& folder, const std::string&) { folderWithMode(folder, 0700); }, nothing},
    {"Folder0777",
     [](const std::string& folder, const std::string& file) {
       folderWithMode(folder, 0777);
       madeWithMode(file, 0666);
     },
     nothing},
    {"Folder0775",
     [](const std::string& folder, const std::string& file) {
       folderWithMode(folder, 0775);
       madeWithMode(file, 0666);
     },
     nothing},
    {"FileGoneWhileTheFolderIsKnown", nothing,
     [](const std::string&, const std::string& file) { ::unlink(file.c_str()); }},
};

std::vector<StateCase> stateCases() {
  std::vector<StateCase> cases;
  for (const Before& before : kBefore) {
    for (mode_t mask : {mode_t{022}, mode_t{077}}) cases.push_back({before, mask});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(States, MachineLockStates, ::testing::ValuesIn(stateCases()),
                         [](const ::testing::TestParamInfo<StateCase>& info) {
                           return std::string(info.param.before.name) + (info.param.umask == 022 ? "Umask022" : "Umask077");
                         });

// What root's process meets where the machine's file cannot serve: a full folder without the file.
// Its own folder serves, said in one line; never no lock.
struct Refused {
  const char* name;
  // In root's process; false when that cannot be had here.
  bool (*make)(const std::string& folder, const std::string& file);
  const char* said;
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

class MachineLockRefused : public MachineLock, public ::testing::WithParamInterface<Refused> {};

constexpr int kNotHere = 77;

TEST_P(MachineLockRefused, RootsOwnFolderServes) {
  folderWithMode(folder(), 0755);
  tests::Signal told;
  const std::string why = GetParam().said;
  tests::OwnedChild root = processOf(kRoot, [&] {
    if (!GetParam().make(folder(), file())) return kNotHere;
    NamedLock lock(kName);
    const bool own = NamedLock::lockFilePath(kName).rfind(folder() + "/", 0) != 0;
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const bool said = anyNoteSays(NamedLock::takeFolderNotes(), why);
    told.give(own && said ? tests::holdOf(held) : '-');
    return 0;
  });
  const int code = tests::exitCodeOf(root.wait());
  if (code == kNotHere) GTEST_SKIP() << "no such state can be had here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(told.take(), 'A');
}

INSTANTIATE_TEST_SUITE_P(
    States, MachineLockRefused,
    ::testing::Values(
        Refused{"NoRoomAndNoFile",
                [](const std::string& folder, const std::string&) {
                  // A full file system of the process's own in the folder's place.
                  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      ::mount("velqor-full-run", folder.c_str(), "tmpfs", 0, "size=16k,nr_inodes=2,mode=0755") != 0) {
                    return false;
                  }
                  const int fill = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                  ::close(fill);
                  return fill >= 0;
                },
                "no room"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Files found in the machine's folder are never changed, whatever made them and however they are
// linked (any user may link a file they may write into a folder of theirs): the lock goes on in
// them. Root's process says in one line of a file that not every user can lock, and locks it.
struct Found {
  const char* name;
  // As root, in this process; false when it cannot be had here.
  bool (*make)(MachineLock& test);
  const char* said;      // what root's process says of it; nothing when empty
  bool servesEveryUser;  // a user's process takes it too
};
void PrintTo(const Found& found, std::ostream* out) { *out << found.name; }

// Mode, owner, links and inode of everything in `folder`.
std::vector<std::string> identities(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    char line[512];
    std::snprintf(line, sizeof line, "%s %o %u %lu %lu", entry.path().c_str(), info.st_mode & 07777, info.st_uid,
                  static_cast<unsigned long>(info.st_nlink), static_cast<unsigned long>(info.st_ino));
    found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

class MachineLockFound : public MachineLock, public ::testing::WithParamInterface<Found> {};

TEST_P(MachineLockFound, IsNeverChangedAndServesOn) {
  if (!GetParam().make(*this)) GTEST_SKIP() << "no such state can be had here";
  const std::vector<std::string> before = identities(folder());
  const std::string said = GetParam().said;
  tests::Signal told;
  tests::OwnedChild root = processOf(kRoot, [&] {
    NamedLock lock(kName);
    const bool machines = NamedLock::lockFilePath(kName) == file();
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const std::vector<std::string> notes = NamedLock::takeFolderNotes();
    const bool saidRight = said.empty() ? notes.empty() : anyNoteSays(notes, said) && notes.size() == 1;
    told.give(machines && saidRight ? tests::holdOf(held) : '-');
    return 0;
  });
  EXPECT_EQ(told.take(), 'A') << "root's process did not take the machine's file, or said something else";
  EXPECT_EQ(root.wait(), 0);
  EXPECT_EQ(modeOf(folder()), 0755u);
  EXPECT_EQ(identities(folder()), before) << "a file found was changed";
  // Root holds it; a user's process is kept out, unless the file cannot serve it (it says so).
  tests::Signal rootTold, rootGo;
  tests::OwnedChild holder = taker(kRoot, rootTold, rootGo);
  ASSERT_EQ(rootTold.take(), 'A');
  tests::OwnedChild user = processOf(kUserB, [&] {
    NamedLock lock(kName);
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const bool fellBack = anyNoteSays(NamedLock::takeFolderNotes(), "own folders serve");
    told.give(fellBack ? 'f' : tests::holdOf(held));
    if (NamedLock::holdsSomething(held)) lock.release();
    return 0;
  });
  EXPECT_EQ(told.take(), GetParam().servesEveryUser ? 'T' : 'f');
  rootGo.give('g');
  EXPECT_EQ(user.wait(), 0);
  EXPECT_EQ(holder.wait(), 0);
}

// A plain file of root's at `path` with `mode`, made elsewhere and linked there.
bool linkedIn(const std::string& path, mode_t mode) {
  const std::string elsewhere = path + "_Elsewhere";
  madeWithMode(elsewhere, mode);
  return ::link(elsewhere.c_str(), path.c_str()) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    States, MachineLockFound,
    ::testing::Values(
        Found{"File0600",
              [](MachineLock& test) {
                folderWithMode(test.folder(), 0755);
                madeWithMode(test.file(), 0600);
                return true;
              },
              "has mode 0600, not 0666: left as it is", false},
        Found{"File0644",
              [](MachineLock& test) {
                folderWithMode(test.folder(), 0755);
                madeWithMode(test.file(), 0644);
                return true;
              },
              "has mode 0644, not 0666: left as it is", false},
        Found{"AnotherFile0600",
              [](MachineLock& test) {
                test.rootTakesOnce();
                madeWithMode(otherFileBeside(test.file()), 0600);
                return true;
              },
              "", true},
        Found{"LinkedByAUser",
              [](MachineLock& test) {
                // As any user may: a link in a folder of theirs (a sticky /tmp on the same file system).
                test.rootTakesOnce();
                const std::string file = test.file(), mine = test.machine.places.sharedTemp + "/mine";
                tests::OwnedChild linker = processOf(kUserA, [&] { return ::link(file.c_str(), mine.c_str()); });
                return tests::exitCodeOf(linker.wait()) == 0;
              },
              "", true},
        Found{"LinkedFile0600",
              [](MachineLock& test) {
                folderWithMode(test.folder(), 0755);
                return linkedIn(test.file(), 0600);
              },
              "has mode 0600, not 0666: left as it is", false},
        Found{"RootsFileMovedInWhileTheFolderWasOpen",
              [](MachineLock& test) {
                // Root's file in a folder the user may write, moved in by the user.
                const std::string open = test.machine.root.path() + "/open", secret = open + "/secret";
                folderWithMode(open, 0777);
                folderWithMode(test.folder(), 0777);
                madeWithMode(secret, 0600);
                const std::string file = test.file();
                return tests::exitCodeOf(
                           processOf(kUserA, [&] { return ::rename(secret.c_str(), file.c_str()); }).wait()) == 0;
              },
              "has mode 0600, not 0666: left as it is", false}),
    [](const ::testing::TestParamInfo<Found>& info) { return std::string(info.param.name); });

// A folder VELQOR_LOCK_DIR names that root's process had to make takes the machine's locks off the
// machine's folder: said in one line.
TEST_F(MachineLock, ALockFolderOfRootsChoiceThatHadToBeMadeIsSaid) {
  const std::string chosen = machine.root.path() + "/made-for-it";
  tests::Signal told;
  tests::OwnedChild root = processOf(kRoot, [&] {
    ::setenv("VELQOR_LOCK_DIR", chosen.c_str(), 1);
    NamedLock lock(kName);
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const bool said = anyNoteSays(NamedLock::takeFolderNotes(), "VELQOR_LOCK_DIR " + chosen + " was missing");
    told.give(said ? tests::holdOf(held) : '-');
    return 0;
  });
  EXPECT_EQ(told.take(), 'A');
  EXPECT_EQ(root.wait(), 0);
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
  folderWithMode(folder(), 0755);
  GetParam().make(folder(), file());
  tests::Signal told;
  const std::string why = GetParam().said;
  tests::OwnedChild process = processOf(kUserA, [&] {
    NamedLock lock(kName);
    const bool own = NamedLock::lockFilePath(kName).rfind(folder(), 0) != 0;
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
        Unusable{"NoFileYet", nothing, "has no lock file"},
        Unusable{"FolderOpenToOthers",
                 [](const std::string& folder, const std::string& file) {
                   madeWithMode(file, 0666);
                   ::chmod(folder.c_str(), 0777);
                 },
                 "may be written by others"},
        Unusable{"FileOfAUser",
                 [](const std::string&, const std::string& file) {
                   madeWithMode(file, 0666);
                   (void)!::chown(file.c_str(), kUserB, kUserB);
                 },
                 "is not a plain file of root's"},
        Unusable{"FileOnlyRootMayWrite", [](const std::string&, const std::string& file) { madeWithMode(file, 0644); },
                 "has mode 0644"}),
    [](const ::testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

// A user's process that fell back on its own folders moves to the machine's file once root made
// it, and says so; a folder named by VELQOR_LOCK_DIR that is refused takes it off neither.
TEST_F(MachineLock, AProcessThatFellBackMovesToTheMachinesFileAndSaysSo) {
  folderWithMode(folder(), 0755);
  tests::Signal fellBack, made, told;
  tests::OwnedChild user = processOf(kUserA, [&] {
    NamedLock lock(kName);
    if (lock.acquire(0ms)) lock.release();
    fellBack.give(anyNoteSays(NamedLock::takeFolderNotes(), "own folders serve") ? 'y' : 'n');
    made.take();
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const bool moved = NamedLock::lockFilePath(kName) == file() &&
                       anyNoteSays(NamedLock::takeFolderNotes(), "serves for the machine's lock from now on");
    told.give(moved ? tests::holdOf(held) : '-');
    return 0;
  });
  ASSERT_EQ(fellBack.take(), 'y');
  rootTakesOnce();
  made.give('m');
  EXPECT_EQ(told.take(), 'A');
  EXPECT_EQ(user.wait(), 0);
}

TEST_F(MachineLock, ARefusedLockFolderOfTheUsersChoiceKeepsTheMachinesLock) {
  rootTakesOnce();
  const std::string chosen = machine.root.path() + "/open-to-all";
  folderWithMode(chosen, 0777);
  tests::Signal told;
  tests::OwnedChild user = processOf(kUserA, [&] {
    ::setenv("VELQOR_LOCK_DIR", chosen.c_str(), 1);
    NamedLock lock(kName);
    const NamedLock::Hold held = lock.acquireHold(0ms);
    const bool machines = NamedLock::lockFilePath(kName) == file();
    const bool said = anyNoteSays(NamedLock::takeFolderNotes(), "VELQOR_LOCK_DIR is refused");
    told.give(machines && said ? tests::holdOf(held) : '-');
    return 0;
  });
  EXPECT_EQ(told.take(), 'A');
  EXPECT_EQ(user.wait(), 0);
}

// Holders that keep the lock and do not work, while a process of another user that holds nothing
// touches the file every 10 ms: each request, of root and of a user, goes on within one and a half
// time-outs.
struct HolderKind {
  const char* name;
  // Starts the holder beside a waiter of `waiter`'s; false when it cannot be had here.
  bool (*start)(MachineLock& test, uid_t waiter, std::vector<tests::OwnedChild>& processes);
};

// A process of `who` that takes the lock as this library does and, once it holds it, runs `then`
// (which never returns).
template <typename Then>
tests::OwnedChild holderOf(uid_t who, const std::string& folder, const tests::Signal& holds, Then&& then) {
  return processOf(who, [&]() -> int {
    std::string problem;
    bool noRoom = false;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = platform::lock_file::open(dir, kFile, false, problem, noRoom);
    const bool held = fd >= 0 && platform::lock_file::tryLock(fd) == platform::lock_file::Taken::Held;
    holds.give(held ? 'y' : 'n');
    if (!held) return 1;
    then(fd);
    return 0;
  });
}

bool stoppedHolder(uid_t who, const std::string& folder, std::vector<tests::OwnedChild>& processes) {
  tests::Signal holds;
  processes.push_back(holderOf(who, folder, holds, [](int) {
    for (;;) ::raise(SIGSTOP);
  }));
  return holds.take() == 'y';
}

// The euid /proc shows for `pid`.
long effectiveUserOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long real = -1, effective = -1;
    if (std::sscanf(line.c_str(), "Uid: %ld %ld", &real, &effective) == 2) return effective;
  }
  return -1;
}

// A set-uid program of root's that only waits, made where the test may make one.
std::string setUidWaiter(const std::string& folder) {
  const std::string program = folder + "/waits-as-root";
  std::ifstream in("/bin/sleep", std::ios::binary);
  std::ofstream(program, std::ios::binary) << in.rdbuf();
  (void)!::chown(program.c_str(), 0, 0);
  ::chmod(program.c_str(), 04755);
  return program;
}

// Takes, changes or lets go of a process's lock on the lock's byte (F_UNLCK), waiting for it.
bool lockAs(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  return ::fcntl(fd, F_SETLKW, &range) == 0;
}

// Two processes of another user that pass the lock along through readers, each taking it before
// the other lets go: the lock is never free. `asWriter`: each holds it as a writer between the
// passes (its reader's lock turned into a writer's and back); else they only ever read.
void passingItAlong(const std::string& file, const tests::Signal& in, const tests::Signal& out, bool first,
                    const tests::Signal& holds, bool asWriter) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const short holding = asWriter ? F_WRLCK : F_RDLCK;
  auto takeOver = [&] {
    in.take();  // take it
    lockAs(fd, F_RDLCK);
    out.give('t');
    in.take();  // the other let go
    lockAs(fd, holding);
  };
  if (first) {
    holds.give(lockAs(fd, holding) ? 'y' : 'n');
  } else {
    takeOver();
  }
  for (;;) {
    ::poll(nullptr, 0, 100);
    lockAs(fd, F_RDLCK);
    out.give('T');
    in.take();  // taken
    lockAs(fd, F_UNLCK);
    out.give('U');
    takeOver();
  }
}

bool passedAlong(MachineLock& test, std::vector<tests::OwnedChild>& processes, bool asWriter) {
  tests::Signal toSecond, toFirst, holds;
  const std::string file = test.file();
  processes.push_back(processOf(kUserB, [&] {
    tests::OwnedChild second(tests::forkDyingWithParent());
    if (second.pid() == 0) passingItAlong(file, toSecond, toFirst, false, holds, asWriter);
    passingItAlong(file, toFirst, toSecond, true, holds, asWriter);
    return 0;
  }));
  return holds.take() == 'y';
}

const HolderKind kHolders[] = {
    {"RootsHolderStopped",
     [](MachineLock& test, uid_t, std::vector<tests::OwnedChild>& processes) {
       return stoppedHolder(kRoot, test.folder(), processes);
     }},
    {"RootsHolderStoppedBesideAFloodOfOtherLocks",
     [](MachineLock& test, uid_t, std::vector<tests::OwnedChild>& processes) {
       // Another user's process holds many record locks on files of its own: the machine's lock
       // table is long, and a waiter that walked it at each look would wait longer.
       tests::Signal flooded;
       const std::string others = test.machine.root.path() + "/flood";
       folderWithMode(others, 0777);
       processes.push_back(processOf(kUserB, [&] {
         constexpr int kFiles = 100, kLocksEach = 300;  // short lists: each lock is made at once
         for (int file = 0; file < kFiles; ++file) {
           const int fd = ::open((others + "/" + std::to_string(file)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
           for (off_t byte = 0; byte < 2 * kLocksEach; byte += 2) {
             struct flock one {};
             one.l_type = F_WRLCK;
             one.l_whence = SEEK_SET;
             one.l_start = byte;
             one.l_len = 1;
             ::fcntl(fd, F_SETLK, &one);
           }
         }
         flooded.give('f');
         for (;;) ::pause();
         return 0;
       }));
       flooded.take();
       return stoppedHolder(kRoot, test.folder(), processes);
     }},
    {"WaitersOwnUsersHolderStopped",
     [](MachineLock& test, uid_t waiter, std::vector<tests::OwnedChild>& processes) {
       return stoppedHolder(waiter, test.folder(), processes);
     }},
    {"HolderThatExecsASetUidProgram",
     [](MachineLock& test, uid_t, std::vector<tests::OwnedChild>& processes) {
       const std::string program = setUidWaiter(test.machine.root.path());
       tests::Signal holds;
       processes.push_back(holderOf(kUserB, test.folder(), holds, [&program](int fd) {
         ::fcntl(fd, F_SETFD, 0);  // the lock goes with its descriptor into the program
         ::execl(program.c_str(), "waits-as-root", "60", static_cast<char*>(nullptr));
       }));
       if (holds.take() != 'y') return false;
       // Once the program runs, /proc shows the holder as root's.
       for (int look = 0; look < 2000 && effectiveUserOf(processes.back().pid()) != 0; ++look) ::poll(nullptr, 0, 5);
       return effectiveUserOf(processes.back().pid()) == 0;
     }},
    {"ReadersOfAnotherUserPassingItAlong",
     [](MachineLock& test, uid_t, std::vector<tests::OwnedChild>& processes) {
       return passedAlong(test, processes, false);
     }},
    {"WritersOfAnotherUserPassingItAlongThroughReaders",
     [](MachineLock& test, uid_t, std::vector<tests::OwnedChild>& processes) {
       return passedAlong(test, processes, true);
     }},
    {"HolderTurningItsLockIntoAReadersAndBack",
     [](MachineLock& test, uid_t, std::vector<tests::OwnedChild>& processes) {
       tests::Signal holds;
       const std::string file = test.file();
       processes.push_back(holderOf(kUserB, test.folder(), holds, [&file](int) {
         // The descriptor is the library's (write only): the turns go through one of the process's own.
         const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
         for (;;) {
           ::poll(nullptr, 0, 100);
           lockAs(fd, F_RDLCK);
           ::poll(nullptr, 0, 100);
           lockAs(fd, F_WRLCK);
         }
       }));
       return holds.take() == 'y';
     }},
    {"CallerExitedItsPidReusedByRoot",
     [](MachineLock& test, uid_t, std::vector<tests::OwnedChild>& processes) {
       tests::Signal holds, keeperStarted;
       tests::OwnedChild caller = holderOf(kUserB, test.folder(), holds, [&](int fd) {
         // A child keeps the file open after the caller is gone.
         const int kept = ::dup(fd);
         if (::fork() == 0) {
           ::alarm(30);
           keeperStarted.give('k');
           for (;;) ::pause();
         }
         keeperStarted.take();
         return kept;
       });
       if (holds.take() != 'y') return false;
       const pid_t callerPid = caller.pid();
       caller.wait();
       // A process of root's on the caller's pid, where the machine lets the test choose it.
       std::ofstream("/proc/sys/kernel/ns_last_pid") << callerPid - 1;
       processes.push_back(processOf(kRoot, [] {
         for (;;) ::pause();
         return 0;
       }));
       return true;
     }},
};

struct HolderCase {
  HolderKind holder;
  uid_t waiter;
};
void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.holder.name << " waiter " << c.waiter; }

class MachineLockIdleHolders : public MachineLock, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(MachineLockIdleHolders, CostEachRequestOneTimeOutWhoeverTouchesTheFile) {
  rootTakesOnce();
  std::vector<tests::OwnedChild> processes;
  if (!GetParam().holder.start(*this, GetParam().waiter, processes)) {
    GTEST_SKIP() << "no such holder can be had here";
  }
  tests::Signal toucherGo;
  tests::OwnedChild toucher = processOf(kUserA == GetParam().waiter ? kUserB : kUserA, [&] {
    const int fd = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
    pollfd stop{toucherGo.ends[0], POLLIN, 0};
    while (::poll(&stop, 1, 10) == 0) ::futimens(fd, nullptr);
    return 0;
  });
  constexpr auto kTimeOut = 1000ms;
  tests::Signal waited;
  tests::OwnedChild waiter = processOf(GetParam().waiter, [&] {
    NamedLock lock(kName);
    const auto start = std::chrono::steady_clock::now();
    const NamedLock::Hold held = lock.acquireHold(kTimeOut);
    const auto took = std::chrono::steady_clock::now() - start;
    if (NamedLock::holdsSomething(held)) lock.release();
    waited.give(took < kTimeOut * 3 / 2 ? 'y' : 'n');
    return 0;
  });
  EXPECT_EQ(waited.take(), 'y') << "the request waited more than one and a half time-outs";
  toucherGo.give('s');
  EXPECT_EQ(waiter.wait(), 0);
}

std::vector<HolderCase> holderCases() {
  std::vector<HolderCase> cases;
  for (const HolderKind& holder : kHolders) {
    for (uid_t waiter : {kRoot, kUserA}) cases.push_back({holder, waiter});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Holders, MachineLockIdleHolders, ::testing::ValuesIn(holderCases()),
                         [](const ::testing::TestParamInfo<HolderCase>& info) {
                           return std::string(info.param.holder.name) + (info.param.waiter == kRoot ? "RootWaits" : "UserWaits");
                         });

}  // namespace
