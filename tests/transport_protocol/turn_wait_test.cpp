// How the turn's wait treats a process that makes no progress. A process stopped while it waits for
// its turn holds nothing: the users of its token and of another token go on without giving up. A
// stopped holder costs each request one time-out, however many processes wait with it, and the log
// says the holder timed out, never that the lock kept changing hands. A turn that gave up does not count as
// whole once the holder lets go: the processes that gave up beside it still run without the lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/lock/named_lock.h"
#include "tests/support/KernelQueue.h"
#include "tests/support/LockHolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/PrivateLockFolder.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/EngineLocks.h"

namespace protocol_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGiveUp = "Failed to acquire mutex in getDeviceResponse, proceeding without lock";

emu::TokenProfile tokenWithSerial(const std::string& serial) {
  emu::TokenProfile profile = emu::makeProfile(49, "1.5.0", 1);
  profile.serial = serial;
  return profile;
}

// One device information request on the bench's token: the request engine takes the turn.
int oneRequest(Bench& bench) {
  Token token(bench.device->issuer().c_str(), "getDeviceInfo", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 1);
  return bench.device->sendRequest(*bench.record, token, 1, bench.device->getHidCommand(bench.record->serial));
}

// What a process of requests saw.
struct Requests {
  int made = 0;
  int failed = 0;
  long longestMs = 0;
};

// A process that makes `count` requests on the bench's token once the start pipe (`start`, its
// ends) closes, and writes what it saw to `results`; `untilAWaitGivesUp`: it stops after a request
// that waited a whole time-out.
pid_t requestsInOtherProcess(Bench& bench, int count, bool untilAWaitGivesUp, const int start[2], int results) {
  const pid_t child = tests::forkDyingWithParent();
  if (child != 0) return child;
  ::close(start[1]);
  char byte = 0;
  (void)!::read(start[0], &byte, 1);
  Requests seen;
  for (; seen.made < count; ++seen.made) {
    const auto began = Clock::now();
    seen.failed += oneRequest(bench) != 0;
    const long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    if (took > seen.longestMs) seen.longestMs = took;
    if (untilAWaitGivesUp && took >= engine_locks::kRequestTimeoutMs) break;
  }
  (void)!::write(results, &seen, sizeof seen);
  ::_exit(0);
}

// Runs `processes` (a bench each) of `count` requests at once (see requestsInOtherProcess); what
// each saw, in no order.
std::vector<Requests> requestsAtOnce(const std::vector<Bench*>& processes, int count, bool untilAWaitGivesUp) {
  int start[2], results[2];
  if (::pipe(start) != 0 || ::pipe(results) != 0) return {};
  std::vector<tests::OwnedChild> children;
  for (Bench* bench : processes) children.emplace_back(requestsInOtherProcess(*bench, count, untilAWaitGivesUp, start, results[1]));
  ::close(start[0]);
  ::close(results[1]);
  ::close(start[1]);  // the start
  std::vector<Requests> all;
  Requests one;
  while (::read(results[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) all.push_back(one);
  ::close(results[0]);
  for (tests::OwnedChild& child : children) child.wait();
  return all;
}

// A process that makes one request on the bench's token: it takes the turn, or waits for it.
pid_t oneRequestInOtherProcess(Bench& bench) {
  const pid_t child = tests::forkDyingWithParent();
  if (child == 0) ::_exit(oneRequest(bench) == 0 ? 0 : 1);
  return child;
}

TEST(TurnWait, AProcessStoppedWhileItWaitsKeepsNoUserOfAnyTokenWaiting) {
  tests::PrivateLockFolder locks;
  tests::LogFolders log;
  Bench tokenA(tokenWithSerial("VQWAITA")), tokenB(tokenWithSerial("VQWAITB"));
  ASSERT_TRUE(tokenA.record);
  ASSERT_TRUE(tokenB.record);
  tests::LockHolderUntilTold holder;
  ASSERT_TRUE(holder.start(engine_locks::kSharedLockName));
  tests::OwnedChild waiter(oneRequestInOtherProcess(tokenA));
  ASSERT_TRUE(tests::awaitWaiting(platform::NamedLock::lockFilePath(engine_locks::kSharedLockName), 1));
  ASSERT_EQ(::kill(waiter.pid(), SIGSTOP), 0);
  // Every thread of it stopped before the lock goes: one that took it first would hold it stopped.
  int status = 0;
  ASSERT_EQ(::waitpid(waiter.pid(), &status, WUNTRACED), waiter.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  holder.letGo();

  // Two more users of its token and one of another, each for longer than a time-out.
  const std::vector<Requests> seen = requestsAtOnce({&tokenA, &tokenA, &tokenB}, 200, true);
  waiter.kill();
  ASSERT_EQ(seen.size(), 3u);
  for (const Requests& requests : seen) {
    EXPECT_EQ(requests.failed, 0);
    EXPECT_LT(requests.longestMs, engine_locks::kRequestTimeoutMs) << "a request waited for the stopped waiter";
  }
  EXPECT_EQ(tests::occurrences(log.logText(), kGiveUp), 0u) << log.logText();
}

TEST(TurnWait, AStoppedHolderCostsEachRequestOneTimeOutHoweverManyWait) {
  tests::PrivateLockFolder locks;
  tests::LogFolders log;
  Bench token(tokenWithSerial("VQWAITC"));
  ASSERT_TRUE(token.record);
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::kSharedLockName, holder));
  ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);

  constexpr int kRequests = 2;
  const std::vector<Requests> seen = requestsAtOnce({&token, &token, &token}, kRequests, false);
  holder.kill();
  ASSERT_EQ(seen.size(), 3u);
  for (const Requests& requests : seen) {
    EXPECT_EQ(requests.failed, 0);
    // One time-out and the request's own exchanges, on a loaded machine.
    EXPECT_LT(requests.longestMs, engine_locks::kRequestTimeoutMs * 3 / 2) << "a request waited more than once";
  }
  const std::string text = log.logText();
  EXPECT_EQ(tests::occurrences(text, kGiveUp), 3u * kRequests) << text;
  EXPECT_EQ(tests::occurrences(text, "AcquireMutex: timed out after 5000ms"), 3u * kRequests) << text;
  EXPECT_EQ(tests::occurrences(text, "although the lock kept changing hands"), 0u) << text;
}

// Whether another process could take the lock file now.
bool freeForAnotherProcess(const std::string& name) {
  const std::string path = platform::NamedLock::lockFilePath(name);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct flock firstByte {};
    firstByte.l_type = F_WRLCK;
    firstByte.l_whence = SEEK_SET;
    firstByte.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &firstByte) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TurnWait, ATurnThatGaveUpIsNotWholeOnceTheHolderLetsGo) {
  tests::PrivateLockFolder locks;
  tests::LogFolders log;
  log.setMachineValues("\"logLevel\"=dword:00000003\n");
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::kSharedLockName, holder));
  {
    engine_locks::SharedHold turn(200);
    ASSERT_TRUE(turn.held());
    EXPECT_FALSE(turn.whole());
    holder.kill();
    // The turn kept its place in the kernel's queue: it holds the lock file once the holder is gone.
    const auto giveUpAt = Clock::now() + 20s;
    while (freeForAnotherProcess(engine_locks::kSharedLockName) && Clock::now() < giveUpAt) ::usleep(1000);
    ASSERT_FALSE(freeForAnotherProcess(engine_locks::kSharedLockName)) << "the turn never took the lock";
    EXPECT_FALSE(turn.whole()) << "a turn that gave up counts as whole";
    engine_locks::SharedHold step;
    EXPECT_FALSE(step.whole()) << "a step of a turn that gave up counts as whole";
  }
  const std::string text = log.logText();
  EXPECT_EQ(tests::occurrences(text, "Locked : "), 0u) << text;
  EXPECT_EQ(tests::occurrences(text, "Releasing : "), 0u) << "released what it never locked: " << text;
}

}  // namespace
}  // namespace protocol_test
