#include "platform/lock_folder.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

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
    const lock_folder::Opened opened = lock_folder::openAll(places, user);
    for (const std::string& folder : opened.paths) *path += (path->empty() ? "" : " ") + folder;
    if (path == &choice.first) choice.refusals = opened.refusals.size();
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
  std::function<std::string(const Machine&)> expected;  // empty: no folder at all
  size_t refusals;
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
      {"shared name taken: the home's cache folder", false, true,
       [](Machine& m) { takenByAnotherUser(m.sharedName()); }, [](const Machine& m) { return m.inHome(); }, 1},
      {"shared name a link: the home's cache folder", false, false,
       [](Machine& m) { (void)!::symlink(m.places.home.c_str(), m.sharedName().c_str()); },
       [](const Machine& m) { return m.inHome(); }, 1},
      {"shared name open to others: the home's cache folder", false, false,
       [](Machine& m) {
         ::mkdir(m.sharedName().c_str(), 0700);
         ::chmod(m.sharedName().c_str(), 0777);
       },
       [](const Machine& m) { return m.inHome(); }, 1},
      {"own folders made while the name was taken stay in the set", false, false,
       [](Machine& m) {
         const std::string own = m.sharedName() + ".aaaaaa";
         ::mkdir(own.c_str(), 0700);
         (void)!::chown(own.c_str(), m.user, m.user);
       },
       [](const Machine& m) { return m.inHome() + " " + m.sharedName() + " " + m.sharedName() + ".aaaaaa"; }, 0},
      {"taken, no home, a session: an own folder beside the taken name, not the session's", false, true,
       [](Machine& m) {
         takenByAnotherUser(m.sharedName());
         m.places.home.clear();
         m.startSession();
       },
       [](const Machine&) { return std::string("own"); }, 1},
      {"taken, home not the user's, no session: an own folder beside the taken name", false, true,
       [](Machine& m) {
         takenByAnotherUser(m.sharedName());
         (void)!::chown(m.places.home.c_str(), 65534, 65534);
         ::mkdir((m.places.home + "/.cache").c_str(), 0777);
         takenByAnotherUser(m.places.home + "/.cache/velqor-locks");
       },
       [](const Machine&) { return std::string("own"); }, 2},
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
    if (expected == "own") {
      EXPECT_EQ(choice.first.rfind(machine.sharedName() + ".", 0), 0u) << choice.first;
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

}  // namespace
