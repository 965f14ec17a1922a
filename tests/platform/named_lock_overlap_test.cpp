// Three processes of one user looping on one named lock are never inside it together, whatever
// another user does to the shared folder name and whenever a folder appears: the places of one
// machine stand in for /run, /tmp, the home folder and /run/user.
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/lock/named_lock.h"
#include "tests/platform/FakeMachine.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;

namespace {

constexpr int kProcesses = 3;
constexpr int kTurnsBeforeChange = 600;  // of all processes together
constexpr int kTurnsAfterChange = 1000;  // of each process
constexpr int kMostTurns = 200000;       // a process that never sees the change still ends

// Shared by the test and its processes (an anonymous shared mapping made before they fork).
struct Tally {
  std::atomic<int> inside;
  std::atomic<int> overlaps;
  std::atomic<int> turns;
  std::atomic<int> failures;
  std::atomic<bool> pauseInside;  // asked of whichever process is inside next
  std::atomic<bool> paused;       // it is, and stays there until the machine changed
  std::atomic<bool> changed;
};

Tally* sharedTally() {
  void* memory = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) Tally{};
}

// In each process: takes the lock again and again, counting every time another process was
// inside at the same time, until it has had its turns after the machine changed.
int loopOnTheLock(Tally& tally) {
  platform::NamedLock lock("Global\\Test_Overlap");
  int afterChange = 0;
  for (int turn = 0; turn < kMostTurns && afterChange < kTurnsAfterChange; ++turn) {
    const bool changed = tally.changed.load();
    if (!lock.acquire(10000ms)) {
      ++tally.failures;
      continue;
    }
    if (tally.inside.fetch_add(1) != 0) ++tally.overlaps;
    ::sched_yield();
    if (tally.pauseInside.exchange(false)) {
      tally.paused = true;
      const auto giveUp = std::chrono::steady_clock::now() + 60s;
      while (!tally.changed.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    }
    tally.inside.fetch_sub(1);
    ++tally.turns;
    lock.release();
    if (changed) ++afterChange;
  }
  return afterChange == kTurnsAfterChange ? 0 : 3;
}

// As the user: true when the lock could be had within a short wait.
bool takenByALatecomer(const tests::FakeMachine& machine, bool becomeUser) {
  const pid_t test = ::getpid();
  tests::OwnedChild latecomer(tests::forkDyingWithParent());
  if (latecomer.pid() == 0) {
    if (becomeUser && (::setgroups(0, nullptr) != 0 || ::setgid(machine.user) != 0 || ::setuid(machine.user) != 0)) {
      ::_exit(2);
    }
    tests::dieWithParent(test);
    ::unsetenv("VELQOR_LOCK_DIR");
    platform::lock_folder::replacePlaces(machine.places);
    platform::NamedLock lock("Global\\Test_Overlap");
    ::_exit(lock.acquire(300ms) ? 1 : 0);
  }
  return tests::exitCodeOf(latecomer.wait()) != 0;
}

struct OverlapCase {
  const char* name;
  bool needsRoot;
  std::function<void(tests::FakeMachine&)> arrange;
  std::function<void(tests::FakeMachine&)> change;  // while the processes loop
  std::function<bool(const tests::FakeMachine&)> changeSeen;
};

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool ownedBy(const std::string& folder, uid_t user) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user;
}

TEST(NamedLockOverlap, ProcessesOfOneUserNeverHoldTheLockTogether) {
  const bool root = ::geteuid() == 0;
  const OverlapCase cases[] = {
      {"another user's squat on the shared name goes", true,
       [](tests::FakeMachine& m) { tests::takenByAnotherUser(m.sharedName()); },
       [](tests::FakeMachine& m) { ::rmdir(m.sharedName().c_str()); },
       [](const tests::FakeMachine& m) { return ownedBy(m.sharedName(), m.user); }},
      {"another user's squat goes, no home", true,
       [](tests::FakeMachine& m) {
         tests::takenByAnotherUser(m.sharedName());
         m.places.home.clear();
       },
       [](tests::FakeMachine& m) { ::rmdir(m.sharedName().c_str()); },
       [](const tests::FakeMachine& m) { return ownedBy(m.sharedName(), m.user); }},
      {"the session's folder appears, no home, the shared name taken", true,
       [](tests::FakeMachine& m) {
         tests::takenByAnotherUser(m.sharedName());
         m.places.home.clear();
       },
       [](tests::FakeMachine& m) { m.startSession(); },
       [](const tests::FakeMachine& m) { return ownedBy(m.places.userRuntime + "/" + m.id(), m.user); }},
      {"the session's folder appears, no home", false, [](tests::FakeMachine& m) { m.places.home.clear(); },
       [](tests::FakeMachine& m) { m.startSession(); },
       [](const tests::FakeMachine& m) { return ownedBy(m.places.userRuntime + "/" + m.id(), m.user); }},
      {"the home's folder removed while held, the shared name taken", true,
       [](tests::FakeMachine& m) { tests::takenByAnotherUser(m.sharedName()); },
       [](tests::FakeMachine& m) {
         std::error_code ignored;
         std::filesystem::remove_all(m.places.home + "/.cache", ignored);
       },
       [](const tests::FakeMachine& m) { return ownedBy(m.inHome(), m.user); }},
      {"the own folder in tmp removed while held, the shared name taken", true,
       [](tests::FakeMachine& m) { tests::takenByAnotherUser(m.sharedName()); },
       [](tests::FakeMachine& m) {
         for (const auto& entry : std::filesystem::directory_iterator(m.places.sharedTemp)) {
           if (entry.path().string().rfind(m.sharedName() + ".", 0) != 0) continue;
           std::error_code ignored;
           std::filesystem::remove_all(entry.path(), ignored);
         }
       },
       [](const tests::FakeMachine& m) { return ownedBy(m.inHome(), m.user); }},
      {"~/.cache a link into another user's folder, who renames it, the shared name taken", true,
       [](tests::FakeMachine& m) {
         tests::takenByAnotherUser(m.sharedName());
         m.cacheLinkedIntoAnotherUsersFolder();
       },
       [](tests::FakeMachine& m) {
         const std::string theirs = m.root.path() + "/other/cache";
         ::rename((theirs + "/velqor-locks").c_str(), (theirs + "/moved").c_str());
       },
       [](const tests::FakeMachine& m) { return !exists(m.root.path() + "/other/cache/moved"); }},
      {"nothing made before", false, [](tests::FakeMachine&) {}, [](tests::FakeMachine&) {},
       [](const tests::FakeMachine& m) { return ownedBy(m.inHome(), m.user) && ownedBy(m.sharedName(), m.user); }},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    tests::FakeMachine machine;
    machine.actAs(root ? 4242 : ::geteuid());
    c.arrange(machine);
    Tally* tally = sharedTally();
    ASSERT_NE(tally, nullptr);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t test = ::getpid();
    tests::OwnedChild processes[kProcesses];
    for (tests::OwnedChild& process : processes) {
      const pid_t child = tests::forkDyingWithParent();
      if (child == 0) {
        ::close(gate[1]);
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(machine.user) != 0 || ::setuid(machine.user) != 0)) {
          ::_exit(2);
        }
        tests::dieWithParent(test);  // the change of user cleared the request
        ::unsetenv("VELQOR_LOCK_DIR");
        platform::lock_folder::replacePlaces(machine.places);
        char none = 0;
        (void)!::read(gate[0], &none, 1);  // all start together when the gate closes
        ::_exit(loopOnTheLock(*tally));
      }
      ASSERT_GT(child, 0);
      process.adopt(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // A process that failed to start would leave the count short: give up on it after a while.
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while (tally->turns.load() < kTurnsBeforeChange && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
    // One process stays inside, holding the lock where it found it, while the machine changes; a
    // process that comes after the change must find it held.
    tally->pauseInside = true;
    while (!tally->paused.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(tally->paused.load());
    c.change(machine);
    EXPECT_FALSE(takenByALatecomer(machine, root)) << "a process that came after the change took the held lock";
    tally->changed = true;
    for (tests::OwnedChild& process : processes) EXPECT_EQ(tests::exitCodeOf(process.wait()), 0);
    std::printf("%s: %d turns, %d overlaps\n", c.name, tally->turns.load(), tally->overlaps.load());
    EXPECT_EQ(tally->overlaps.load(), 0) << "of " << tally->turns.load() << " turns";
    EXPECT_EQ(tally->failures.load(), 0);
    EXPECT_GE(tally->turns.load(), kProcesses * kTurnsAfterChange);
    EXPECT_TRUE(c.changeSeen(machine));
    ::munmap(tally, sizeof(Tally));
  }
}

}  // namespace
