// A lock file removed or replaced (a cleaner emptied the folder, a newer file renamed over it)
// while this process keeps it open, between its turns or while it waits for it: the lock is then
// the file the name gives now, and another process holding that one keeps this one out. The old
// file locks out nobody, so taking it would let two processes in at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/lock/named_lock.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/KernelQueue.h"
#include "tests/support/LockHolder.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

struct ReplacedCase {
  const char* name;
  std::function<void(const std::string& file)> replace;
};

const ReplacedCase kReplacements[] = {
    {"removed", [](const std::string& file) { ::unlink(file.c_str()); }},
    {"replaced by a file renamed over it",
     [](const std::string& file) {
       const std::string newer = file + ".new";
       ::close(::open(newer.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
       std::rename(newer.c_str(), file.c_str());
     }},
};

class NamedLockReplacedFile : public tests::LocksInATempFolder {};

// Open from this process's earlier turn when it goes; another process then takes the name's new
// file and holds it.
TEST_F(NamedLockReplacedFile, AFileReplacedBetweenTurnsIsTriedAsTheOneThereNow) {
  for (const ReplacedCase& row : kReplacements) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string("Global\\Test_Replaced_Between_") + (row.name[0] == 'r' ? "r" : "x");
    NamedLock lock(name);
    ASSERT_TRUE(lock.acquire(1000ms));
    lock.release();  // its file stays open for the next turn
    row.replace(NamedLock::lockFilePath(name));
    tests::LockHolderUntilTold other;
    ASSERT_TRUE(other.start(name));
    const NamedLock::Hold hold = lock.acquireHold(0ms);
    if (NamedLock::holdsSomething(hold)) lock.release();
    EXPECT_NE(hold, NamedLock::Hold::AllProcesses) << "held beside the process holding the name's file";
    other.letGo();
    EXPECT_TRUE(lock.acquire(1000ms)) << "the name's file, free again";
    lock.release();
  }
}

// Waited for in the kernel's queue when it goes; another process takes the new file before the
// old one's holder lets go.
TEST_F(NamedLockReplacedFile, AFileReplacedWhileWaitedForIsNotTakenWhenItsHolderLetsGo) {
  int round = 0;
  for (const ReplacedCase& row : kReplacements) {
    SCOPED_TRACE(row.name);
    const std::string name = "Global\\Test_Replaced_Waiting_" + std::to_string(++round);
    const std::string file = NamedLock::lockFilePath(name);
    tests::LockHolderUntilTold first;
    ASSERT_TRUE(first.start(name));
    NamedLock lock(name);
    NamedLock::Hold hold = NamedLock::Hold::None;
    std::thread waiter([&] {
      hold = lock.acquireHold(2000ms);
      if (NamedLock::holdsSomething(hold)) lock.release();
    });
    ASSERT_TRUE(tests::awaitWaiting(file, 1));
    row.replace(file);
    tests::LockHolderUntilTold second;
    ASSERT_TRUE(second.start(name));
    first.letGo();
    waiter.join();
    EXPECT_NE(hold, NamedLock::Hold::AllProcesses) << "held beside the process holding the name's file";
  }
}

}  // namespace
