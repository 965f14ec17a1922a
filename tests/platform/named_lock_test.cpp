#include "platform/lock/named_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

class NamedLockTest : public tests::LocksInATempFolder {};

TEST_F(NamedLockTest, NameBecomesAFileInTheLockFolder) {
  EXPECT_EQ(NamedLock::lockFilePath("Global\\Velqor_SharedDLL_Critical_Lock"),
            folder_.path() + "/Global_Velqor_SharedDLL_Critical_Lock");
}

TEST_F(NamedLockTest, OtherProcessHoldingItMakesTheWaitTimeOutThenItsDeathReleasesIt) {
  const std::string name = "Global\\Test_Cross_Process";
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(name, holder));

  NamedLock lock(name);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.acquire(150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // The holder dies without releasing: the kernel drops its lock and the waiter gets it.
  holder.kill();
  EXPECT_TRUE(lock.acquire(2000ms));
  lock.release();
}

TEST_F(NamedLockTest, HoldingThreadMayTakeItAgainWhileOthersWait) {
  NamedLock lock("Global\\Test_Reentry");
  ASSERT_TRUE(lock.acquire(100ms));
  ASSERT_TRUE(lock.acquire(100ms));

  std::atomic<int> otherResult{-1};
  auto tryFromOtherThread = [&] {
    std::thread other([&] {
      NamedLock same("Global\\Test_Reentry");
      bool got = same.acquire(50ms);
      otherResult = got;
      if (got) same.release();
    });
    other.join();
  };

  tryFromOtherThread();
  EXPECT_EQ(otherResult, 0);
  lock.release();
  tryFromOtherThread();
  EXPECT_EQ(otherResult, 0) << "still held once";
  lock.release();
  tryFromOtherThread();
  EXPECT_EQ(otherResult, 1);
}

TEST_F(NamedLockTest, GuardReportsWhetherItHoldsTheLock) {
  const std::string name = "Global\\Test_Guard";
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(name, holder));
  NamedLock lock(name);
  {
    platform::NamedLockGuard guard(lock, 20ms);
    EXPECT_FALSE(guard.acquired());
  }
  holder.kill();
  platform::NamedLockGuard guard(lock, 1000ms);
  EXPECT_TRUE(guard.acquired());
}

// Another process keeping the lock file must not let the threads of this process run together:
// they still take turns through the in-process part.
TEST_F(NamedLockTest, ThreadsTakeTurnsWhileAnotherProcessHoldsTheFile) {
  const std::string name = "Global\\Test_Turns";
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(name, holder));
  NamedLock lock(name);
  ASSERT_EQ(lock.acquireHold(20ms), NamedLock::Hold::ThisProcess);
  EXPECT_FALSE(lock.acquire(0ms)) << "all or nothing: the file is still held elsewhere";

  std::atomic<bool> entered{false};
  std::atomic<int> otherHold{-1};
  std::thread other([&] {
    NamedLock same(name);
    NamedLock::Hold held = same.acquireHold(5000ms);
    entered = true;
    otherHold = static_cast<int>(held);
    if (NamedLock::holdsSomething(held)) same.release();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(entered) << "the other thread got in while this one held the lock";
  holder.kill();
  lock.release();
  other.join();
  EXPECT_EQ(otherHold, static_cast<int>(NamedLock::Hold::AllProcesses));
}

// A forked child has only the thread that forked: it holds nothing its parent held, so its
// releases cannot free the parent's lock, and it waits for the parent like any other process.
TEST_F(NamedLockTest, AForkedChildOfTheHolderHoldsNothing) {
  const std::string name = "Global\\Test_Fork";
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(100ms));
  tests::OwnedChild child(::fork());
  if (child.pid() == 0) {
    lock.release();  // not the child's to give back
    const bool gotIt = lock.acquire(100ms);
    ::_exit(gotIt ? 1 : 0);
  }
  EXPECT_EQ(tests::exitCodeOf(child.wait()), 0) << "the child took the lock its parent holds";
  tests::OwnedChild other;
  EXPECT_FALSE(tests::holdLockInOtherProcess(name, other)) << "the child's release freed the parent's lock";
  other.kill();
  lock.release();
  tests::OwnedChild after;
  EXPECT_TRUE(tests::holdLockInOtherProcess(name, after));
}

// The umask belongs to the host process: taking named locks must never widen the mode of the
// files another thread creates meanwhile.
TEST_F(NamedLockTest, TakingLocksLeavesTheUmaskAlone) {
  const mode_t before = ::umask(022);
  std::atomic<bool> done{false};
  std::thread locker([&] {
    for (int i = 0; i < 300; ++i) {
      NamedLock lock("Global\\Test_Umask_" + std::to_string(i));
      if (lock.acquire(100ms)) lock.release();
    }
    done = true;
  });
  int wider = 0;
  for (int i = 0; !done || i < 50; ++i) {
    const std::string path = folder_.path() + "/probe";
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ::fstat(fd, &info);
    if ((info.st_mode & 0777) != 0644) ++wider;
    ::close(fd);
    ::unlink(path.c_str());
  }
  locker.join();
  ::umask(before);
  EXPECT_EQ(wider, 0);
}

TEST_F(NamedLockTest, LockFilesArePrivateToTheUserWhateverTheUmask) {
  const mode_t before = ::umask(0);
  NamedLock lock("Global\\Test_Mode");
  ASSERT_TRUE(lock.acquire(100ms));
  lock.release();
  ::umask(before);
  struct stat info {};
  ASSERT_EQ(::stat(NamedLock::lockFilePath("Global\\Test_Mode").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A lock folder named in the environment that someone else could write to or swap, or that is not
// a real directory, is passed over (and said so, once): the lock then lives in the user's own
// folder and still keeps every process of the user out.
struct FolderCase {
  const char* name;
  std::function<void(const std::string& folder)> make;
  bool usable;
};

TEST_F(NamedLockTest, OnlyAPrivateLockFolderIsUsed) {
  const FolderCase cases[] = {
      {"private directory", [](const std::string& f) { ::mkdir(f.c_str(), 0700); }, true},
      // Others who may enter could lock a file an older version made readable to them.
      {"readable by others", [](const std::string& f) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 0755); }, false},
      {"shared with sticky bit", [](const std::string& f) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 01777); }, false},
      {"shared without sticky bit", [](const std::string& f) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 0777); }, false},
      {"symbolic link to a directory",
       [this](const std::string& f) {
         const std::string target = folder_.path() + "/target";
         ::mkdir(target.c_str(), 0700);
         ASSERT_EQ(::symlink(target.c_str(), f.c_str()), 0);
       },
       false},
      {"regular file", [](const std::string& f) { ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
      {"another user's directory",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         (void)!::chown(f.c_str(), 65534, 65534);
       },
       ::geteuid() != 0},  // only root can give a folder away; otherwise it stays ours
  };
  int round = 0;
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_.path() + "/locks" + std::to_string(round++);
    c.make(folder);
    setenv("VELQOR_LOCK_DIR", folder.c_str(), 1);
    NamedLock::takeFolderNotes();
    NamedLock lock("Global\\Test_Folder_" + std::to_string(round));
    EXPECT_TRUE(lock.acquire(1000ms));
    lock.release();
    EXPECT_EQ(NamedLock::lockFolder() == folder, c.usable) << NamedLock::lockFolder();
    size_t aboutIt = 0;
    for (const std::string& note : NamedLock::takeFolderNotes()) aboutIt += note.rfind(folder + " ", 0) == 0;
    EXPECT_EQ(aboutIt, c.usable ? 0u : 1u);
    // Said once, however often the lock is taken.
    EXPECT_TRUE(lock.acquire(1000ms));
    lock.release();
    EXPECT_TRUE(NamedLock::takeFolderNotes().empty());
  }
}

TEST_F(NamedLockTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const std::string target = folder_.path() + "/elsewhere";
  ::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(::symlink(target.c_str(), NamedLock::lockFilePath("Global\\Test_Link").c_str()), 0);
  NamedLock lock("Global\\Test_Link");
  EXPECT_EQ(lock.acquireHold(50ms), NamedLock::Hold::Unavailable);
  EXPECT_FALSE(lock.acquire(50ms));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the link's target was opened";
}

}  // namespace
