#include "platform/named_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/TempFolder.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELQOR_LOCK_DIR", folder_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VELQOR_LOCK_DIR"); }

  // Starts a process that takes the lock and keeps it until killed; returns once it holds it.
  pid_t holdInOtherProcess(const std::string& name) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      NamedLock lock(name);
      char byte = lock.acquire(2000ms) ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
  }

  tests::TempFolder folder_;
};

TEST_F(NamedLockTest, NameBecomesAFileInTheLockFolder) {
  EXPECT_EQ(NamedLock::lockFilePath("Global\\Velqor_SharedDLL_Critical_Lock"),
            folder_.path() + "/Global_Velqor_SharedDLL_Critical_Lock");
}

TEST_F(NamedLockTest, OtherProcessHoldingItMakesTheWaitTimeOutThenItsDeathReleasesIt) {
  const std::string name = "Global\\Test_Cross_Process";
  pid_t holder = holdInOtherProcess(name);

  NamedLock lock(name);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.acquire(150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // The holder dies without releasing: the kernel drops its lock and the waiter gets it.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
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
  pid_t holder = holdInOtherProcess(name);
  NamedLock lock(name);
  {
    platform::NamedLockGuard guard(lock, 20ms);
    EXPECT_FALSE(guard.acquired());
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  platform::NamedLockGuard guard(lock, 1000ms);
  EXPECT_TRUE(guard.acquired());
}

}  // namespace
