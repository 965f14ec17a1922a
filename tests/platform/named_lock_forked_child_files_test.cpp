// A forked child never keeps a lock file of its parent open, whatever another thread of the parent
// was doing at the fork (opening a name's file at its first use, closing it as the name goes): the
// kernel's lock belongs to the open file, so a child that kept it would keep the lock held after
// its parent died. Seen from the child (its open descriptors), and from another process (the lock
// is free as soon as its holder is killed, while the holder's children live on).
//
// The children allocate nothing (system calls only): a fork while another thread allocates may
// leave an allocator locked in them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/OwnedChild.h"

using namespace std::chrono_literals;
using platform::NamedLock;

namespace {

// Enough for some to come while a file is being opened or closed (a quarter did so without the
// lock file's fork guard).
constexpr int kForks = 150;
// A child that hangs ends by SIGALRM.
constexpr unsigned kChildSeconds = 20;
// Far beyond what the holder takes to fork its children and take its names on a loaded machine
// (a fork of a sanitized process costs tens of milliseconds there).
constexpr unsigned kHolderSeconds = 120;

std::string nameOf(const char* stem, int index) { return std::string("Global\\") + stem + std::to_string(index); }

// The folder the names' lock files go to, with its trailing slash.
std::string lockFilePrefix() {
  const std::string file = NamedLock::lockFilePath("Global\\Test_Probe");
  return file.substr(0, file.rfind('/') + 1);
}

// In a child: whether one of its descriptors is a file whose path starts with `prefix`. Reads
// /proc/self/fd with system calls alone. -1 when the descriptors cannot be read.
int holdsFileUnder(const char* prefix) {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const size_t prefixLength = std::strlen(prefix);
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      char target[4096];
      const ssize_t length = ::readlinkat(folder, entry->d_name, target, sizeof target - 1);
      if (length > 0 && static_cast<size_t>(length) > prefixLength && std::memcmp(target, prefix, prefixLength) == 0) {
        ::close(folder);
        return 1;
      }
    }
  }
  ::close(folder);
  return 0;
}

// A thread that takes name after name for the first time, each once, and lets each go (its file
// is opened at the first use, and closed as the last object of the name goes).
class FirstUses {
 public:
  FirstUses() {
    thread_ = std::thread([this] {
      for (int index = 0; !stop_.load(); ++index) {
        NamedLock lock(nameOf("Test_First_Use_", index));
        if (lock.acquire(1000ms)) lock.release();
        ++taken_;
      }
    });
  }
  ~FirstUses() {
    stop_ = true;
    thread_.join();
  }
  int taken() const { return taken_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

class NamedLockForkedChildFiles : public tests::LocksInATempFolder {};

TEST_F(NamedLockForkedChildFiles, AChildForkedWhileAnotherThreadTakesNewNamesHoldsNoLockFile) {
  const std::string prefix = lockFilePrefix();
  ASSERT_FALSE(prefix.empty());
  int kept = 0, unread = 0;
  {
    FirstUses uses;
    while (uses.taken() < 10) std::this_thread::yield();
    for (int fork = 0; fork < kForks; ++fork) {
      tests::OwnedChild child(::fork());
      if (child.pid() == 0) {
        ::alarm(kChildSeconds);
        ::_exit(holdsFileUnder(prefix.c_str()) + 1);
      }
      ASSERT_GT(child.pid(), 0);
      const int end = tests::exitCodeOf(child.wait());
      kept += end == 2;
      unread += end != 1 && end != 2;
    }
  }
  EXPECT_EQ(unread, 0) << "children that could not read their descriptors, or hung";
  EXPECT_EQ(kept, 0) << "of " << kForks << " children, these kept a lock file open";
}

// What the holder tells once it holds its names: whether it holds them all, and how many
// children it forked.
struct HolderReport {
  char heldAll;
  int children;
};

// Held in the parent: takes new names and keeps each held, while its main thread forks children
// that live on, blocked on `live` (until the test closes its end), each saying on `started` that
// it runs (a child holds its parent's descriptors until its fork handlers ran); then reports on
// `ready` and waits to be killed.
[[noreturn]] void holdNewNamesWhileForking(int live, int started, int ready, int names) {
  ::alarm(kHolderSeconds);
  std::atomic<int> held{0};
  std::thread taker([&] {
    for (int index = 0; index < names; ++index) {
      auto* lock = new NamedLock(nameOf("Test_Held_", index));  // kept held until the process dies
      held += lock->acquire(1000ms) ? 1 : 0;
    }
  });
  int children = 0;
  for (; children < 2 * kForks && held.load() < names; ++children) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready);
      (void)!::write(started, "c", 1);
      char byte = 0;
      while (::read(live, &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    if (child < 0) break;
  }
  taker.join();
  const HolderReport report{held.load() == names ? 'y' : 'n', children};
  (void)!::write(ready, &report, sizeof report);
  for (;;) ::pause();
}

TEST_F(NamedLockForkedChildFiles, TheLocksOfAHolderKilledAreFreeAtOnceWhileItsForkedChildrenLive) {
  constexpr int kNames = 300;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_cur, kNames + 100u) << "too few descriptors for the names";
  int live[2], started[2], ready[2];
  ASSERT_EQ(::pipe2(live, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  tests::OwnedChild holder(::fork());
  if (holder.pid() == 0) {
    ::close(live[1]);
    ::close(started[0]);
    ::close(ready[0]);
    holdNewNamesWhileForking(live[0], started[1], ready[1], kNames);
  }
  ASSERT_GT(holder.pid(), 0);
  ::close(live[0]);
  ::close(started[1]);
  ::close(ready[1]);
  HolderReport report{'n', 0};
  const bool told = ::read(ready[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(ready[0]);
  int running = 0;
  for (char byte = 0; running < report.children && ::read(started[0], &byte, 1) == 1;) ++running;
  ::close(started[0]);
  holder.kill();  // SIGKILL, then reaped: every descriptor of its own is closed now
  int busy = 0, unavailable = 0;
  for (int index = 0; index < kNames; ++index) {
    NamedLock lock(nameOf("Test_Held_", index));
    const NamedLock::Hold hold = lock.acquireHold(0ms);
    if (NamedLock::holdsSomething(hold)) lock.release();
    busy += hold != NamedLock::Hold::AllProcesses;
    unavailable += hold == NamedLock::Hold::Unavailable;
  }
  ::close(live[1]);  // the children end
  ASSERT_TRUE(told && report.heldAll == 'y') << "the holder did not hold every name";
  EXPECT_EQ(running, report.children) << "children that never ran";
  EXPECT_EQ(busy, 0) << "of " << kNames << " names its holder held when killed, these stayed held ("
                     << unavailable << " had no lock file)";
}

}  // namespace
