// What giving way costs a process that takes turns while nobody comes: a process stopped while it
// waits, or a lock of another kind on a byte of the file past the lock's own, looks like a waiter
// but never takes the lock; a process alone beside it keeps its rate. And one lock state per name in
// a process: an object dropped while its wait still stands in the kernel's queue leaves no second
// descriptor of the file whose close would let go of a later object's turn.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/platform/LockTakers.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/KernelQueue.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/RecordLock.h"
#include "tests/support/ThreadInFutex.h"

using namespace std::chrono_literals;
using platform::NamedLock;
using Clock = std::chrono::steady_clock;

namespace {

class NamedLockGiveWay : public tests::LocksInATempFolder {};

// Turns of about 100 us each, back to back, for `during`: how many per second.
double turnsPerSecond(NamedLock& lock, Clock::duration during) {
  long turns = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < during) {
    if (!lock.acquire(5000ms)) continue;
    std::this_thread::sleep_for(100us);
    lock.release();
    ++turns;
  }
  return turns / std::chrono::duration<double>(Clock::now() - start).count();
}

// A process that holds a lock of its own kind on `length` bytes of the file from byte 1 (0: to the
// end of any file) until it is ended; false when it could not.
bool lockPastTheFirstByte(const std::string& file, off_t length, std::vector<tests::OwnedChild>& processes) {
  tests::Signal locked;
  processes.emplace_back(tests::forkDyingWithParent());
  if (processes.back().pid() == 0) {
    locked.give(tests::lockBytes(::open(file.c_str(), O_WRONLY | O_CLOEXEC), 1, length) ? 'y' : 'n');
    for (;;) ::pause();
  }
  return locked.take() == 'y';
}

// Beside a process that holds the lock (`lock`, this one's): a process that waits for it, then is
// stopped (Ctrl-Z, a debugger) while it waits.
bool waiterStoppedWhileItWaits(NamedLock& lock, const std::string& name, const std::string& file,
                               std::vector<tests::OwnedChild>& processes) {
  if (!lock.acquire(2000ms)) return false;
  processes.emplace_back(tests::forkDyingWithParent());
  if (processes.back().pid() == 0) {
    NamedLock same(name);
    if (same.acquire(60000ms)) same.release();
    ::_exit(0);
  }
  const pid_t waiter = processes.back().pid();
  int status = 0;
  const bool stopped = tests::awaitWaiting(file, 1) && ::kill(waiter, SIGSTOP) == 0 &&
                       ::waitpid(waiter, &status, WUNTRACED) == waiter;
  lock.release();
  return stopped;
}

struct Absent {
  const char* name;
  bool (*start)(NamedLock& lock, const std::string& name, const std::string& file,
                std::vector<tests::OwnedChild>& processes);
};

const Absent kAbsent[] = {
    {"AProcessStoppedWhileItWaits", waiterStoppedWhileItWaits},
    {"ALockOnByte1",
     [](NamedLock&, const std::string&, const std::string& file, std::vector<tests::OwnedChild>& processes) {
       return lockPastTheFirstByte(file, 1, processes);
     }},
    {"ALockFromByte1ToTheEnd",
     [](NamedLock&, const std::string&, const std::string& file, std::vector<tests::OwnedChild>& processes) {
       return lockPastTheFirstByte(file, 0, processes);
     }},
};

void PrintTo(const Absent& absent, std::ostream* out) { *out << absent.name; }

class WaitersThatDoNotCome : public NamedLockGiveWay, public ::testing::WithParamInterface<Absent> {};

// In one run, in turns of a tenth of a second so that a change of the machine's load weighs on both:
// the rate on a lock of the process alone, and on one beside the waiter that does not come (its
// first turns, which give way to it as it might come, are not counted): at least 0.9 of it.
TEST_P(WaitersThatDoNotCome, CostAProcessAloneNothing) {
  const std::string name = std::string("Global\\Test_Give_Way_") + GetParam().name;
  NamedLock lock(name), alone(name + "_Alone");
  ASSERT_TRUE(lock.acquire(2000ms));  // its file is there from now
  lock.release();
  std::vector<tests::OwnedChild> processes;
  ASSERT_TRUE(GetParam().start(lock, name, NamedLock::lockFilePath(name), processes))
      << "no such neighbour could be had";
  turnsPerSecond(lock, 100ms);
  double aloneRate = 0, besideRate = 0;
  for (int round = 0; round < 8; ++round) {
    aloneRate += turnsPerSecond(alone, 100ms) / 8;
    besideRate += turnsPerSecond(lock, 100ms) / 8;
  }
  for (tests::OwnedChild& process : processes) process.kill();
  EXPECT_GE(besideRate, 0.9 * aloneRate) << "turns per second alone " << aloneRate << ", beside it " << besideRate;
}

INSTANTIATE_TEST_SUITE_P(Neighbours, WaitersThatDoNotCome, ::testing::ValuesIn(kAbsent),
                         [](const ::testing::TestParamInfo<Absent>& info) { return std::string(info.param.name); });

// Waiters that come, but late, each running at the lowest priority on one processor: one short of
// it (kept off it for 300 ms by busy processes), and one stopped while it waits and continued once
// the holder, which runs beside it, has taken turns for 150 ms. The holder takes turns back to
// back from the moment it lets go: a waiter that is waited for gets in at its first chance, the
// holder giving way 40 ms at each release meanwhile; one taken for a waiter that does not come is
// passed over, and the holder takes turn after turn for as long as it is (2 s, before).
struct Late {
  const char* name;
  // In the waiter's process, before it waits: false when that cannot be had here.
  bool (*prepare)();
  // While the waiter waits, before the holder lets go (`busy`: busy processes, where wanted).
  void (*before)(pid_t waiter, std::vector<tests::OwnedChild>& busy);
  // `afterMs` into the holder's turns.
  int afterMs;
  void (*after)(pid_t waiter, std::vector<tests::OwnedChild>& busy);
  // Whether the holder's turns are counted from the release (else from `after`).
  bool countFromTheRelease;
  // The most turns the holder may take while the waiter waits `waitedMs` from then.
  double (*mostTurns)(double waitedMs);
  // Whether the holder runs where the waiter does, so that the waiter runs only while it sleeps.
  bool holderBesideTheWaiter;
};
void PrintTo(const Late& late, std::ostream* out) { *out << late.name; }

class WaitersThatComeLate : public NamedLockGiveWay, public ::testing::WithParamInterface<Late> {};

// The first processor this process may run on, for it alone.
bool onOneProcessor() {
  cpu_set_t allowed, one;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

// The waiter then runs only while nothing else would.
bool onOneProcessorAtTheLowestPriority() {
  sched_param none{};
  return onOneProcessor() && ::sched_setscheduler(0, SCHED_IDLE, &none) == 0;
}

const Late kLate[] = {
    {"ShortOfAProcessor", onOneProcessorAtTheLowestPriority,
     [](pid_t, std::vector<tests::OwnedChild>& busy) {
       for (int i = 0; i < 4; ++i) {
         tests::Signal spins;
         busy.emplace_back(tests::forkDyingWithParent());
         if (busy.back().pid() == 0) {
           spins.give(onOneProcessor() ? 'y' : 'n');
           for (volatile unsigned long spin = 0;; spin = spin + 1) {
           }
         }
         spins.take();
       }
     },
     300,
     [](pid_t waiter, std::vector<tests::OwnedChild>& busy) {
       for (tests::OwnedChild& process : busy) process.kill();
       // Every thread of the waiter as any other process's, so that the machine's other work does
       // not keep it off the processor.
       for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(waiter) + "/task")) {
         sched_param normal{};
         ::sched_setscheduler(std::stoi(task.path().filename().string()), SCHED_OTHER, &normal);
       }
     },
     true, [](double waitedMs) { return waitedMs / 40 + 10; }, false},
    {"StoppedAndContinued", onOneProcessorAtTheLowestPriority,
     [](pid_t waiter, std::vector<tests::OwnedChild>&) {
       int status = 0;
       if (::kill(waiter, SIGSTOP) == 0) ::waitpid(waiter, &status, WUNTRACED);
     },
     150, [](pid_t waiter, std::vector<tests::OwnedChild>&) { ::kill(waiter, SIGCONT); }, false,
     // The holder asks the kernel again about a process it passed over every 20 ms: at most 200
     // turns of 0.1 ms.
     [](double waitedMs) { return waitedMs / 40 + 200; }, true},
};

TEST_P(WaitersThatComeLate, AreWaitedFor) {
  const std::string name = std::string("Global\\Test_Late_") + GetParam().name;
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(2000ms));
  tests::Signal prepared, got;
  tests::OwnedChild waiter(tests::forkDyingWithParent());
  if (waiter.pid() == 0) {
    if (!GetParam().prepare()) {
      prepared.give('n');
      ::_exit(1);
    }
    prepared.give('y');
    NamedLock same(name);
    got.give(same.acquire(60000ms) ? 'y' : 'n');
    ::_exit(0);
  }
  if (prepared.take() != 'y') GTEST_SKIP() << "no such waiter can be had here";
  ASSERT_TRUE(tests::awaitWaiting(NamedLock::lockFilePath(name), 1));
  std::vector<tests::OwnedChild> busy;
  GetParam().before(waiter.pid(), busy);
  cpu_set_t anywhere;
  ASSERT_EQ(::sched_getaffinity(0, sizeof anywhere, &anywhere), 0);
  if (GetParam().holderBesideTheWaiter) {
    ASSERT_TRUE(onOneProcessor());
  }
  lock.release();
  const auto released = Clock::now();
  std::optional<Clock::time_point> after;
  long turns = 0;
  for (pollfd told{got.ends[0], POLLIN, 0}; ::poll(&told, 1, 0) == 0 && Clock::now() - released < 20s;) {
    if (!after && Clock::now() - released >= std::chrono::milliseconds(GetParam().afterMs)) {
      GetParam().after(waiter.pid(), busy);
      after = Clock::now();
    }
    if (!lock.acquire(5000ms)) continue;
    std::this_thread::sleep_for(100us);
    lock.release();
    turns += GetParam().countFromTheRelease || after.has_value();
  }
  ::sched_setaffinity(0, sizeof anywhere, &anywhere);
  const Clock::time_point from = GetParam().countFromTheRelease ? released : after.value_or(released);
  const double waitedMs = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  if (!after) GetParam().after(waiter.pid(), busy);
  EXPECT_EQ(got.take(), 'y') << "the waiter did not get the lock";
  EXPECT_LE(turns, GetParam().mostTurns(waitedMs)) << "the holder took turn after turn while the waiter waited "
                                                   << waitedMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(Waiters, WaitersThatComeLate, ::testing::ValuesIn(kLate),
                         [](const ::testing::TestParamInfo<Late>& info) { return std::string(info.param.name); });

// How often the calling thread was taken off its processor against its will.
long preemptions() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// Reads what the pipe holds now: how many bytes.
int drain(const tests::Signal& pipe) {
  int available = 0;
  ::ioctl(pipe.ends[0], FIONREAD, &available);
  for (int left = available; left > 0;) {
    char bytes[4096];
    const ssize_t got = ::read(pipe.ends[0], bytes, std::min<size_t>(sizeof bytes, left));
    if (got <= 0) break;
    left -= static_cast<int>(got);
  }
  return available;
}

// A process that gives way is a waiter too: the process it gives way to, taking turns back to back
// as soon as it has the lock, gives way to it in turn after its first, however briefly it holds
// the lock between the giving process's looks. A round whose releasing thread was preempted
// before it could wait tells nothing (the peer rightly takes turns while nobody waits): the
// verdict is the first round that ran through.
TEST_F(NamedLockGiveWay, AProcessGivingWayIsGivenWayTo) {
  const std::string name = "Global\\Test_Giving_Way_Is_Waiting";
  NamedLock lock(name);
  ASSERT_TRUE(lock.acquire(2000ms));
  tests::Signal stop, turns;  // the peer writes a byte to `turns` at each turn it takes
  tests::OwnedChild peer(tests::forkDyingWithParent());
  if (peer.pid() == 0) {
    NamedLock same(name);
    for (pollfd stops{stop.ends[0], POLLIN, 0}; ::poll(&stops, 1, 0) == 0;) {
      if (!same.acquire(5000ms)) continue;
      turns.give('t');
      same.release();
    }
    ::_exit(0);
  }
  std::optional<int> peersTurns;
  for (int round = 0; round < 100 && !peersTurns; ++round) {
    ASSERT_TRUE(tests::awaitWaiting(NamedLock::lockFilePath(name), 1));
    drain(turns);
    const long preemptedBefore = preemptions();
    lock.release();
    ASSERT_TRUE(lock.acquire(5000ms));  // gives way to the peer first
    const int taken = drain(turns);
    if (preemptions() == preemptedBefore) peersTurns = taken;
  }
  lock.release();
  stop.give('s');
  peer.wait();
  if (!peersTurns) GTEST_SKIP() << "this thread was preempted in each of 100 rounds";
  EXPECT_GE(*peersTurns, 1) << "this process did not give way";
  EXPECT_LE(*peersTurns, 2) << "the peer took turn after turn while this process gave way to it";
}

// An object whose wait gave up on another process (its place in the kernel's queue stays), given
// back and then dropped or kept; a second object of the name then waits and gets the whole lock
// once the holder lets go: for that turn's whole length no other process takes the lock.
struct ObjectCase {
  bool dropped;
  bool machineName;
};
void PrintTo(const ObjectCase& c, std::ostream* out) {
  *out << (c.dropped ? "dropped" : "kept") << (c.machineName ? " machine name" : " user's name");
}

class ObjectsOfOneName : public NamedLockGiveWay, public ::testing::WithParamInterface<ObjectCase> {};

// A process that tries the lock's first byte until told to stop: 'y' when it ever got it.
tests::OwnedChild checker(const std::string& file, const tests::Signal& stop, const tests::Signal& told) {
  tests::OwnedChild process(tests::forkDyingWithParent());
  if (process.pid() == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    bool got = false;
    for (pollfd stops{stop.ends[0], POLLIN, 0}; !got && fd >= 0 && ::poll(&stops, 1, 1) == 0;) {
      struct flock first {};
      first.l_type = F_WRLCK;
      first.l_whence = SEEK_SET;
      first.l_len = 1;
      got = ::fcntl(fd, F_SETLK, &first) == 0;
    }
    told.give(fd < 0 ? '?' : got ? 'y' : 'n');
    ::_exit(0);
  }
  return process;
}

// True once every thread of this process but the calling one and `waiter` sleeps in fcntl (each wait
// of the process stands in the kernel's queue) and `waiter` sleeps in a futex (its wait for the lock);
// false after 20 s.
bool awaitWaitsInTheKernel(pid_t waiter) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  for (const auto giveUpAt = Clock::now() + 20s; Clock::now() < giveUpAt; ::poll(nullptr, 0, 1)) {
    bool all = tests::waitingInAFutex(waiter), any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = std::stoi(task.path().filename().string());
      if (tid == self || tid == waiter) continue;
      const bool inFcntl = tests::sleepingIn(tid, SYS_fcntl);
      all = all && inFcntl;
      any = any || inFcntl;
    }
    if (all && any) return true;
  }
  return false;
}

// How many descriptors this process has open on `file`.
int descriptorsOf(const std::string& file) {
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat info {};
    count += ::stat(entry.path().c_str(), &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino;
  }
  return count;
}

// One round in a process of its own, whose threads are the lock's alone: 0 when the later object
// held the whole lock alone, 1 when another process took it during the turn or the process had
// two descriptors of the file while both waits stood, 2 when a step failed.
int aRound(const std::string& name, bool dropped) {
  tests::LockHolderUntilTold holder;
  if (!holder.start(name)) return 2;
  auto first = std::make_unique<NamedLock>(name);
  if (first->acquireHold(100ms) != NamedLock::Hold::ThisProcess) return 2;
  first->release();
  if (dropped) first.reset();
  std::atomic<pid_t> tid{0};
  int outcome = 2;
  std::thread second([&] {
    NamedLock lock(name);
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const NamedLock::Hold held = lock.acquireHold(30000ms);
    if (held != NamedLock::Hold::AllProcesses) {
      if (NamedLock::holdsSomething(held)) lock.release();
      return;
    }
    tests::Signal stop, told;
    tests::OwnedChild check = checker(NamedLock::lockFilePath(name), stop, told);
    ::poll(nullptr, 0, 200);
    stop.give('s');
    const char got = told.take();
    outcome = got == 'n' ? 0 : got == 'y' ? 1 : 2;
    check.wait();
    lock.release();
  });
  while (tid == 0) std::this_thread::yield();
  const bool waits = awaitWaitsInTheKernel(tid);
  const int descriptors = descriptorsOf(NamedLock::lockFilePath(name));
  holder.letGo();
  second.join();
  return !waits ? 2 : descriptors > 1 ? 1 : outcome;
}

TEST_P(ObjectsOfOneName, ALaterObjectsTurnIsNeverShared) {
  const std::string name = GetParam().machineName ? "Global\\Test_Objects_Of_One_Name" : "Test_Objects_Of_One_Name";
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    tests::OwnedChild process(tests::forkDyingWithParent());
    if (process.pid() == 0) ::_exit(aRound(name, GetParam().dropped));
    const int outcome = tests::exitCodeOf(process.wait());
    ASSERT_NE(outcome, 2) << "round " << round << " could not be set up";
    EXPECT_EQ(outcome, 0) << "another process took the lock during the later object's turn, or the process had two "
                             "descriptors of its file, round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, ObjectsOfOneName,
                         ::testing::Values(ObjectCase{true, true}, ObjectCase{true, false}, ObjectCase{false, true},
                                           ObjectCase{false, false}),
                         [](const ::testing::TestParamInfo<ObjectCase>& info) {
                           return std::string(info.param.dropped ? "Dropped" : "Kept") +
                                  (info.param.machineName ? "MachineName" : "UsersName");
                         });

}  // namespace
