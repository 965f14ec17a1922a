#include "platform/lock/lock_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "tests/platform/FakeMachine.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"

namespace {

namespace lock_folder = platform::lock_folder;

using Machine = tests::FakeMachine;
using tests::takenByAnotherUser;

// What openAll answers, twice in a row: the folders of each call and the refusals of the first.
struct Choice {
  std::string first, second;
  size_t refusals = 0;
};

Choice chooseTwice(const lock_folder::Places& places, uid_t user) {
  Choice choice;
  for (std::string* path : {&choice.first, &choice.second}) {
    const auto opened = lock_folder::openAll(places, user);
    for (const std::string& folder : opened->paths) *path += (path->empty() ? "" : " ") + folder;
    if (path == &choice.first) choice.refusals = opened->refusals.size();
  }
  return choice;
}

// As `user`, who makes the folders: in a child that became that user when it is not us.
Choice chooseTwiceAs(const lock_folder::Places& places, uid_t user) {
  if (user == ::geteuid()) return chooseTwice(places, user);
  int answer[2];
  if (::pipe(answer) != 0) return {};
  const pid_t test = ::getpid();
  tests::OwnedChild child(tests::forkDyingWithParent());
  if (child.pid() == 0) {
    ::close(answer[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
    tests::dieWithParent(test);  // the change of user cleared the request
    Choice choice = chooseTwice(places, user);
    const std::string text = choice.first + "\n" + choice.second + "\n" + std::to_string(choice.refusals) + "\n";
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  child.wait();
  std::istringstream lines(text);
  Choice choice;
  std::string refusals;
  std::getline(lines, choice.first);
  std::getline(lines, choice.second);
  std::getline(lines, refusals);
  choice.refusals = refusals.empty() ? 999 : std::stoul(refusals);
  return choice;
}

struct ChoiceCase {
  const char* name;
  bool asRoot;     // the user is root (else a user that is not, with no run folder of root's)
  bool needsRoot;  // the set-up gives a folder to another user
  std::function<void(Machine&)> arrange;
  std::function<std::string(const Machine&)> expected;  // the fixed folders; empty: none
  size_t refusals;
  bool ownBeside = false;  // and, last in name order, one of the user's own beside the shared name
};

TEST(LockFolder, EachUserLocksInEveryPrivateFolderOfTheirsInNameOrder) {
  const bool root = ::geteuid() == 0;
  const ChoiceCase cases[] = {
      {"root: the run folder alone", true, true, [](Machine&) {},
       [](const Machine& m) { return m.places.systemRun + "/velqor-locks"; }, 0},
      {"a user: the home's cache folder and the shared name, made private", false, false, [](Machine&) {},
       [](const Machine& m) { return m.inHome() + " " + m.sharedName(); }, 0},
      {"name named in the environment: that alone", false, false,
       [](Machine& m) {
         m.places.chosen = m.root.path() + "/chosen";
         ::mkdir(m.places.chosen.c_str(), 0700);
         (void)!::chown(m.places.chosen.c_str(), m.user, m.user);
       },
       [](const Machine& m) { return m.places.chosen; }, 0},
      {"a session too: not locked in, as it ends at logout", false, false, [](Machine& m) { m.startSession(); },
       [](const Machine& m) { return m.inHome() + " " + m.sharedName(); }, 0},
      {"shared name taken: the home's cache folder and an own one in tmp", false, true,
       [](Machine& m) { takenByAnotherUser(m.sharedName()); }, [](const Machine& m) { return m.inHome(); }, 1, true},
      {"shared name a link: the home's cache folder and an own one in tmp", false, false,
       [](Machine& m) { (void)!::symlink(m.places.home.c_str(), m.sharedName().c_str()); },
       [](const Machine& m) { return m.inHome(); }, 1, true},
      {"shared name open to others: the home's cache folder and an own one in tmp", false, false,
       [](Machine& m) {
         ::mkdir(m.sharedName().c_str(), 0700);
         ::chmod(m.sharedName().c_str(), 0777);
       },
       [](const Machine& m) { return m.inHome(); }, 1, true},
      {"no home: own folders made while the name was taken stay in the set", false, false,
       [](Machine& m) {
         const std::string own = m.sharedName() + ".aaaaaa";
         ::mkdir(own.c_str(), 0700);
         (void)!::chown(own.c_str(), m.user, m.user);
         m.places.home.clear();
       },
       [](const Machine& m) { return m.sharedName() + " " + m.sharedName() + ".aaaaaa"; }, 0},
      {"the shared name made while own folders are there: they stay in the set", false, false,
       [](Machine& m) {
         const std::string own = m.sharedName() + ".aaaaaa";
         ::mkdir(own.c_str(), 0700);
         (void)!::chown(own.c_str(), m.user, m.user);
       },
       [](const Machine& m) { return m.inHome() + " " + m.sharedName() + " " + m.sharedName() + ".aaaaaa"; }, 0},
      {"the session's folder there: used beside the lasting ones", false, false,
       [](Machine& m) {
         m.startSession();
         ::mkdir(m.inSession().c_str(), 0700);
         (void)!::chown(m.inSession().c_str(), m.user, m.user);
       },
       [](const Machine& m) { return m.inHome() + " " + m.inSession() + " " + m.sharedName(); }, 0},
      {"taken, no home, a session: an own folder beside the taken name, and the session's to record it", false,
       true,
       [](Machine& m) {
         takenByAnotherUser(m.sharedName());
         m.places.home.clear();
         m.startSession();
       },
       [](const Machine& m) { return m.inSession(); }, 1, true},
      {"taken, home not the user's, no session: an own folder beside the taken name", false, true,
       [](Machine& m) {
         takenByAnotherUser(m.sharedName());
         (void)!::chown(m.places.home.c_str(), 65534, 65534);
         ::mkdir((m.places.home + "/.cache").c_str(), 0777);
         takenByAnotherUser(m.places.home + "/.cache/velqor-locks");
       },
       [](const Machine&) { return std::string(); }, 2, true},
      {"taken, no home, two own folders made at once: both, in name order", false, true,
       [](Machine& m) {
         takenByAnotherUser(m.sharedName());
         m.places.home.clear();
         for (const char* suffix : {".zzzzzz", ".aaaaaa"}) {
           const std::string own = m.sharedName() + suffix;
           ::mkdir(own.c_str(), 0700);
           (void)!::chown(own.c_str(), m.user, m.user);
         }
       },
       [](const Machine& m) { return m.sharedName() + ".aaaaaa " + m.sharedName() + ".zzzzzz"; }, 1},
      {"no lasting folder at all: the session's", false, false,
       [](Machine& m) {
         m.places.sharedTemp = m.root.path() + "/missing";
         m.places.home.clear();
         m.startSession();
       },
       [](const Machine& m) { return m.inSession(); }, 2},
      {"nothing can be made", false, false,
       [](Machine& m) {
         m.places.sharedTemp = m.root.path() + "/missing";
         m.places.home.clear();
         m.places.userRuntime.clear();
       },
       [](const Machine&) { return std::string(); }, 2},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.needsRoot || c.asRoot) && !root) continue;
    Machine machine;
    // Root acts as a user of the test's own; anyone else as themselves.
    machine.actAs(root ? (c.asRoot ? 0 : 4242) : ::geteuid());
    c.arrange(machine);
    const std::string expected = c.expected(machine);
    Choice choice = chooseTwiceAs(machine.places, machine.user);
    if (c.ownBeside) {
      const std::string own = (expected.empty() ? "" : expected + " ") + machine.sharedName() + ".";
      EXPECT_EQ(choice.first.rfind(own, 0), 0u) << choice.first;
      EXPECT_EQ(choice.first.size(), own.size() + 6) << choice.first;
    } else {
      EXPECT_EQ(choice.first, expected);
    }
    EXPECT_EQ(choice.second, choice.first) << "a later call chose another folder";
    EXPECT_EQ(choice.refusals, c.refusals);
    std::istringstream folders(choice.first);
    for (std::string folder; folders >> folder;) {
      struct stat info {};
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_uid, machine.user);
      EXPECT_EQ(info.st_mode & 077, 0u);
    }
  }
}

// The folders openAll gives now, as one line; a folder whose descriptor is not what its path names
// now is marked "(stale)".
std::string chosenNow(const lock_folder::Places& places, uid_t user) {
  const auto opened = lock_folder::openAll(places, user);
  std::string chosen;
  for (size_t i = 0; i < opened->paths.size(); ++i) {
    struct stat held {}, named {};
    const bool current = ::fstat(opened->fds[i], &held) == 0 && ::lstat(opened->paths[i].c_str(), &named) == 0 &&
                         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    chosen += (chosen.empty() ? "" : " ") + opened->paths[i] + (current ? "" : "(stale)");
  }
  return chosen;
}

bool contains(const std::string& chosen, const std::string& folder) {
  std::istringstream folders(chosen);
  for (std::string one; folders >> one;) {
    if (one == folder) return true;
  }
  return false;
}

// The test acts as itself: root's run folder is left out, so that root is treated as any user.
struct MachineOfTheTestsUser : Machine {
  MachineOfTheTestsUser() { places.systemRun.clear(); }
};

// One rule for every folder a lock may go to, and the same as paths::isPrivateFolder: no one
// else may even enter it, as a file an older version made readable to others could be locked.
TEST(LockFolder, APrivateFolderIsOneNoOtherUserMayEnter) {
  for (mode_t mode : {0700, 0750, 0755, 0711, 0701, 0770, 0707}) {
    SCOPED_TRACE(mode);
    MachineOfTheTestsUser machine;
    machine.places.home.clear();  // so that tmp is listed for the user's own folders
    const std::string shared = machine.sharedName(), own = machine.sharedName() + ".aaaaaa";
    for (const std::string& folder : {shared, own}) {
      ::mkdir(folder.c_str(), 0700);
      ::chmod(folder.c_str(), mode);
    }
    const std::string chosen = chosenNow(machine.places, machine.user);
    for (const std::string& folder : {shared, own}) {
      EXPECT_EQ(contains(chosen, folder), mode == 0700) << folder << " in " << chosen;
      EXPECT_EQ(platform::paths::isPrivateFolder(folder, machine.user), mode == 0700) << folder;
    }
  }
}

struct WayCase {
  const char* name;
  bool needsRoot;
  std::function<void(Machine&)> arrange;
  bool homeFolderTaken;
};

// No folder a lock goes to lies below one another user can change, or is reached through a link
// another user could have placed: they could move it away while it is held.
TEST(LockFolder, NoFolderLiesBelowOneAnotherUserCanChange) {
  const WayCase cases[] = {
      {"the home open to everyone", false, [](Machine& m) { ::chmod(m.places.home.c_str(), 0777); }, false},
      {"the home open to everyone but sticky", false, [](Machine& m) { ::chmod(m.places.home.c_str(), 01777); }, true},
      {"the home open to its group", false, [](Machine& m) { ::chmod(m.places.home.c_str(), 0770); }, false},
      {"the home another user's", true, [](Machine& m) { (void)!::chown(m.places.home.c_str(), 65534, 65534); }, false},
      {"~/.cache a link into another user's folder", true,
       [](Machine& m) { m.cacheLinkedIntoAnotherUsersFolder(); }, false},
      {"~/.cache a link another user placed", true,
       [](Machine& m) {
         const std::string elsewhere = m.root.path() + "/elsewhere", link = m.places.home + "/.cache";
         ::mkdir(elsewhere.c_str(), 0700);
         (void)!::symlink(elsewhere.c_str(), link.c_str());
         (void)!::lchown(link.c_str(), 65534, 65534);
       },
       false},
      {"~/.cache a link of the user's to a folder of theirs", false,
       [](Machine& m) {
         const std::string elsewhere = m.root.path() + "/elsewhere";
         ::mkdir(elsewhere.c_str(), 0700);
         (void)!::symlink("../elsewhere", (m.places.home + "/.cache").c_str());
       },
       true},
  };
  const bool root = ::geteuid() == 0;
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    MachineOfTheTestsUser machine;
    c.arrange(machine);
    const std::string chosen = chosenNow(machine.places, machine.user);
    EXPECT_EQ(contains(chosen, machine.inHome()), c.homeFolderTaken) << chosen;
    EXPECT_TRUE(contains(chosen, machine.sharedName())) << chosen;
  }
}

struct MemoryCase {
  const char* name;
  bool needsRoot;
  std::function<void(Machine&)> arrange;
  std::function<void(Machine&)> change;  // after the set was found
  bool looksAgain;
  const char* seenAfter;  // when looking again: a folder it finds, after the shared name's
};

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void makeOwnFolder(const Machine& m, const char* suffix) { ::mkdir((m.sharedName() + suffix).c_str(), 0700); }

// The set is found once and handed out until a folder of it is gone, changed or no longer
// private, or a place passed over may now give a folder: what others put in /tmp costs nothing,
// as /tmp is not listed again. A look again finds an own folder made since by another process
// where it lists tmp (when the shared name cannot serve); a missed look leaves a stale folder.
TEST(LockFolder, TheSetIsLookedForAgainOnlyWhenAFolderOfItChanges) {
  const auto squat = [](Machine& m) { takenByAnotherUser(m.sharedName()); };
  const auto noChange = [](Machine&) {};
  const MemoryCase cases[] = {
      {"nothing changes", false, noChange, noChange, false, nullptr},
      {"another user's entries in tmp", true, noChange,
       [](Machine& m) {
         for (const char* suffix : {".cccccc", ".dddddd", "-other"}) takenByAnotherUser(m.sharedName() + suffix);
         std::fclose(std::fopen((m.places.sharedTemp + "/file").c_str(), "w"));
       },
       false, nullptr},
      {"the home's folder removed", false, noChange, [](Machine& m) { ::rmdir(m.inHome().c_str()); }, true, nullptr},
      {"the home's folder renamed", false, noChange,
       [](Machine& m) { ::rename(m.inHome().c_str(), (m.inHome() + ".old").c_str()); }, true, nullptr},
      {"the shared name opened to others", false, noChange,
       [](Machine& m) { ::chmod(m.sharedName().c_str(), 0755); }, true, ".bbbbbb"},
      {"the shared name replaced", false, noChange,
       [](Machine& m) {
         ::rename(m.sharedName().c_str(), (m.sharedName() + "-old").c_str());
         ::mkdir(m.sharedName().c_str(), 0700);
       },
       true, nullptr},
      {"another user's squat on the shared name goes", true, squat,
       [](Machine& m) { ::rmdir(m.sharedName().c_str()); }, true, ""},
      {"another user's squat replaced by another", true, squat,
       [](Machine& m) {
         ::rename(m.sharedName().c_str(), (m.sharedName() + "-old").c_str());
         takenByAnotherUser(m.sharedName());
       },
       false, nullptr},
      {"the session's folder appears", false, noChange,
       [](Machine& m) {
         m.startSession();
         ::mkdir(m.inSession().c_str(), 0700);
       },
       true, nullptr},
  };
  const bool root = ::geteuid() == 0;
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    MachineOfTheTestsUser machine;
    c.arrange(machine);
    const std::string before = chosenNow(machine.places, machine.user);
    ASSERT_FALSE(before.empty());
    makeOwnFolder(machine, ".bbbbbb");  // by another process of the user, which listed tmp
    c.change(machine);
    const std::string after = chosenNow(machine.places, machine.user);
    if (c.looksAgain && c.seenAfter != nullptr) {
      EXPECT_TRUE(contains(after, machine.sharedName() + c.seenAfter)) << after;
    }
    if (!c.looksAgain) {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(contains(after, machine.inSession()), c.looksAgain && exists(machine.inSession())) << after;
    EXPECT_EQ(after.find("(stale)"), std::string::npos) << after;
    EXPECT_EQ(chosenNow(machine.places, machine.user), after) << "a later call chose another set";
  }
}

// A forked child goes on with the set its parent found (its descriptors are the child's too),
// without looking again, and can look again when a folder of it goes.
TEST(LockFolder, AForkedChildUsesTheSetItsParentFound) {
  MachineOfTheTestsUser machine;
  machine.places.home.clear();  // so that a look lists tmp
  const std::string before = chosenNow(machine.places, machine.user);
  makeOwnFolder(machine, ".bbbbbb");  // by another process of the user, which listed tmp
  const pid_t test = ::getpid();
  tests::OwnedChild child(tests::forkDyingWithParent());
  if (child.pid() == 0) {
    tests::dieWithParent(test);
    const bool same = chosenNow(machine.places, machine.user) == before;
    std::error_code ignored;
    std::filesystem::remove_all(machine.sharedName(), ignored);
    const bool again = contains(chosenNow(machine.places, machine.user), machine.sharedName() + ".bbbbbb");
    ::_exit((same ? 0 : 1) | (again ? 0 : 2));
  }
  EXPECT_EQ(tests::exitCodeOf(child.wait()), 0) << "1: looked again at once; 2: not when a folder went";
}

}  // namespace
