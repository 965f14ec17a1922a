// What a lock file is: a plain file the kernel locks. Whatever it holds, it is free when no live
// process holds it; nothing is written to it (a full file system cannot crash the host); a forked
// child keeps nothing of its parent's lock.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/lock/lock_folder.h"
#include "platform/lock/named_lock.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

constexpr int kNoNamespace = 77;
constexpr int kNotFull = 78;

class NamedLockFilesTest : public tests::LocksInATempFolder {};

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The page a lock file of the design that kept a process-shared robust mutex in the file held,
// copied while a process (gone since) held it: the copy names a holder no kernel will mark dead.
std::string oldMutexPageCopiedWhileHeld() {
  struct OldPage {
    uint64_t ready;
    pthread_mutex_t mutex;
  };
  int copy[2];
  if (::pipe(copy) != 0) return "";
  tests::OwnedChild holder(tests::forkDyingWithParent());
  if (holder.pid() == 0) {
    OldPage page {};
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(&page.mutex, &attributes);
    page.ready = 0x56514c4b00000000ull | sizeof(pthread_mutex_t);
    ::pthread_mutex_lock(&page.mutex);
    (void)!::write(copy[1], &page, sizeof page);
    ::_exit(0);
  }
  ::close(copy[1]);
  std::string bytes(sizeof(OldPage), '\0');
  const bool read = ::read(copy[0], &bytes[0], bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(copy[0]);
  holder.wait();
  return read ? bytes : "";
}

struct ContentCase {
  const char* name;
  std::function<std::string()> bytes;
};

TEST_F(NamedLockFilesTest, WhateverALockFileHoldsItIsTakenAtOnceAndLeftAsItWas) {
  const ContentCase cases[] = {
      {"nothing", [] { return std::string(); }},
      {"garbage", [] { return std::string(4096, '\xa5'); }},
      {"an older version's mutex page copied while held", oldMutexPageCopiedWhileHeld},
  };
  int round = 0;
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Global\\Test_Contents_" + std::to_string(round++);
    const std::string bytes = c.bytes();
    writeFile(NamedLock::lockFilePath(name), bytes);
    NamedLock lock(name);
    EXPECT_TRUE(lock.acquire(0ms));
    lock.release();
    const std::string after = contentsOf(NamedLock::lockFilePath(name));
    EXPECT_TRUE(after == bytes) << "the lock file was written: " << after.size() << " bytes after, " << bytes.size()
                                << " before";
  }
}

// A child forked while its parent holds the lock, which goes on without exec and outlives the
// parent, does not keep the lock held: the parent's death frees it as if there were no child.
TEST_F(NamedLockFilesTest, AForkedChildOutlivingItsParentKeepsNothingHeld) {
  const std::string name = "Global\\Test_Fork_Outlives";
  int childLives[2], childStarted[2];
  ASSERT_EQ(::pipe(childLives), 0);
  ASSERT_EQ(::pipe(childStarted), 0);
  tests::OwnedChild parent(tests::forkDyingWithParent());
  if (parent.pid() == 0) {
    NamedLock lock(name);
    if (!lock.acquire(2000ms)) ::_exit(1);
    if (::fork() == 0) {
      // Lives until the test closes its end of the pipe.
      ::close(childLives[1]);
      (void)!::write(childStarted[1], "y", 1);
      char none;
      (void)!::read(childLives[0], &none, 1);
      ::_exit(0);
    }
    char started = 0;
    (void)!::read(childStarted[0], &started, 1);
    ::_exit(0);  // dies holding the lock
  }
  ::close(childLives[0]);
  ::close(childStarted[1]);
  EXPECT_EQ(tests::exitCodeOf(parent.wait()), 0);
  NamedLock lock(name);
  EXPECT_TRUE(lock.acquire(2000ms)) << "the child kept its parent's lock held";
  lock.release();
  ::close(childLives[1]);
  ::close(childStarted[0]);
}

// Uses up the process's descriptors: a low limit, every one of them open.
void useUpTheDescriptors() {
  struct rlimit few {64, 64};
  ::setrlimit(RLIMIT_NOFILE, &few);
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
}

// With no descriptor left, a lock whose files are open is still taken (it needs none), and one
// whose file cannot be opened says why: the system's reason, not a file of the wrong kind.
TEST_F(NamedLockFilesTest, WithNoDescriptorLeftALockWithItsFilesOpenIsTakenAndAnotherSaysWhyNot) {
  tests::OwnedChild child(tests::forkDyingWithParent());
  if (child.pid() == 0) {
    NamedLock open("Global\\Test_Descriptors_Open");
    if (!open.acquire(1000ms)) ::_exit(2);
    open.release();
    NamedLock::takeFolderNotes();
    useUpTheDescriptors();
    const bool stillTaken = open.acquire(1000ms);
    if (stillTaken) open.release();
    NamedLock unopened("Global\\Test_Descriptors_Unopened");
    const bool unavailable = unopened.acquireHold(1000ms) == NamedLock::Hold::Unavailable;
    bool saysWhy = false;
    for (const std::string& note : NamedLock::takeFolderNotes()) {
      saysWhy |= note.find(std::strerror(EMFILE)) != std::string::npos &&
                 note.find("Test_Descriptors_Unopened") != std::string::npos;
    }
    ::_exit((stillTaken ? 0 : 4) | (unavailable ? 0 : 8) | (saysWhy ? 0 : 16));
  }
  const int code = tests::exitCodeOf(child.wait());
  EXPECT_EQ(code & 4, 0) << "a lock whose files were open needed a new descriptor";
  EXPECT_EQ(code & 8, 0) << "a lock whose file cannot be opened was held";
  EXPECT_EQ(code & 16, 0) << "no note named the lack of descriptors";
  EXPECT_EQ(code & ~(4 | 8 | 16), 0) << code;
}

// In a private mount namespace: /tmp is a small tmpfs, filled up; the user's locks go there
// alone. False when no such namespace can be had.
bool onlyAFullTmp() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (user != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << user << " " << user << " 1";
    std::ofstream("/proc/self/gid_map") << group << " " << group << " 1";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("velqor-full-tmp", "/tmp", "tmpfs", 0, "size=64k,mode=1777") != 0) {
    return false;
  }
  const int fill = ::open("/tmp/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  while (fill >= 0 && ::write(fill, block.data(), block.size()) > 0) {
  }
  ::close(fill);
  struct statvfs space {};
  if (::statvfs("/tmp", &space) != 0 || space.f_bavail != 0) ::_exit(kNotFull);
  ::unsetenv("VELQOR_LOCK_DIR");
  platform::lock_folder::Places places;
  places.sharedTemp = "/tmp";
  platform::lock_folder::replacePlaces(places);
  return true;
}

TEST(NamedLockFullDisk, TheFirstLockOnAFullFileSystemIsTakenAndTheProcessLives) {
  tests::OwnedChild probe(tests::forkDyingWithParent());
  if (probe.pid() == 0) {
    if (!onlyAFullTmp()) ::_exit(kNoNamespace);
    NamedLock lock("Global\\Test_Full_Disk");
    ::_exit(lock.acquireHold(1000ms) == NamedLock::Hold::AllProcesses ? 0 : 1);
  }
  const int status = probe.wait();
  if (tests::exitCodeOf(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be had here";
  ASSERT_TRUE(WIFEXITED(status)) << "the process died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_NE(WEXITSTATUS(status), kNotFull) << "the small /tmp could not be filled";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock was not taken";
}

// In a private mount namespace, as root with the places replaced: the user's folder in /tmp is
// there but /tmp takes no new file (its inodes used up by another user), the home's folder is on
// a read-only file system, and the session's folder (/run/user/UID) has none yet. A new lock name
// is taken in the session's folder rather than not at all. False when no namespace can be had.
bool noFolderThatMeetsTakesANewFile(const std::string& base) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("velqor-places", base.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    return false;
  }
  const std::string home = base + "/home", temp = base + "/tmp", runtime = base + "/run-user";
  for (const std::string& folder : {home, home + "/.cache", home + "/.cache/velqor-locks", temp, runtime,
                                    runtime + "/0"}) {
    ::mkdir(folder.c_str(), 0700);
  }
  if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, home.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
      ::mount("velqor-full-tmp", temp.c_str(), "tmpfs", 0, "nr_inodes=16,mode=1777") != 0) {
    return false;
  }
  ::mkdir((temp + "/velqor-locks-0").c_str(), 0700);
  for (int i = 0; i < 64; ++i) ::close(::open((temp + "/fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  if (::mkdir((temp + "/velqor-locks-0/probe").c_str(), 0700) == 0 || errno != ENOSPC) ::_exit(kNotFull);
  ::unsetenv("VELQOR_LOCK_DIR");
  platform::lock_folder::Places places;
  places.sharedTemp = temp;
  places.home = home;
  places.userRuntime = runtime;
  platform::lock_folder::replacePlaces(places);
  return true;
}

TEST(NamedLockFullDisk, WhereNoFolderEveryProcessMeetsTakesANewFileTheSessionsFolderServes) {
  tests::TempFolder base;
  tests::OwnedChild probe(tests::forkDyingWithParent());
  if (probe.pid() == 0) {
    if (!noFolderThatMeetsTakesANewFile(base.path())) ::_exit(kNoNamespace);
    NamedLock lock("Global\\Test_No_Room");
    const bool taken = lock.acquireHold(1000ms) == NamedLock::Hold::AllProcesses;
    struct stat file {};
    const bool inSession = ::stat((base.path() + "/run-user/0/velqor-locks/Global_Test_No_Room").c_str(), &file) == 0;
    ::_exit((taken ? 0 : 1) | (inSession ? 0 : 2));
  }
  const int status = probe.wait();
  if (tests::exitCodeOf(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace as root can be had here";
  ASSERT_TRUE(WIFEXITED(status)) << "the process died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_NE(WEXITSTATUS(status), kNotFull) << "the small /tmp could not be filled";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the lock was not taken";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the lock file is not in the session's folder";
}

}  // namespace
