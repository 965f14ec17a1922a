// The cross-process lock of an exchange: a holder that makes no progress (another process, or
// another thread of this one) delays a request by the request time-out once, after which the
// request and every exchange inside it (its challenge included) go on without waiting again, and
// the log says so in the lines of AcquireMutex; an exchange that gets the lock logs its hold with
// the process id.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/lock/named_lock.h"
#include "tests/support/LockHolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/PrivateLockFolder.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/EngineLocks.h"

namespace protocol_test {
namespace {

enum class StalledHolder { OtherProcess, OtherThread };

// Keeps the lock from a thread of this process, making no progress, until the end of its scope.
class StalledThread {
 public:
  StalledThread() {
    thread_ = std::thread([this] {
      platform::NamedLock lock(engine_locks::kSharedLockName);
      const bool held = lock.acquire(std::chrono::milliseconds(2000));
      std::unique_lock<std::mutex> guard(mutex_);
      holds_ = held;
      answered_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return stop_; });
      if (held) lock.release();
    });
  }
  ~StalledThread() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool holds() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return answered_; });
    return holds_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false, holds_ = false, stop_ = false;
  std::thread thread_;
};

class SharedLock : public ::testing::TestWithParam<StalledHolder> {};

TEST_P(SharedLock, AStalledHolderDelaysTheRequestByOneTimeOutThenItGoesOn) {
  tests::PrivateLockFolder locks;
  tests::LogFolders log;
  Bench bench(emu::makeProfile(49, "1.5.0", 1));
  ASSERT_TRUE(bench.record);
  tests::OwnedChild process;
  std::unique_ptr<StalledThread> thread;
  if (GetParam() == StalledHolder::OtherProcess) {
    ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::kSharedLockName, process));
  } else {
    thread = std::make_unique<StalledThread>();
    ASSERT_TRUE(thread->holds());
  }
  // The first request of the record runs a challenge first: several exchanges, each a nested hold.
  Token token(bench.device->issuer().c_str(), "getDeviceInfo", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 1);
  auto start = std::chrono::steady_clock::now();
  int result = bench.device->sendRequest(*bench.record, token, 1, bench.device->getHidCommand(bench.record->serial));
  auto waited = std::chrono::steady_clock::now() - start;

  thread.reset();
  process.kill();
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(engine_locks::kRequestTimeoutMs));
  EXPECT_LT(waited, std::chrono::milliseconds(2 * engine_locks::kRequestTimeoutMs)) << "the request waited more than once";
  const std::string text = log.logText();
  EXPECT_EQ(tests::occurrences(text, "AcquireMutex: timed out after 5000ms"), 1u) << text;
  EXPECT_EQ(tests::occurrences(text, "Failed to acquire mutex in getDeviceResponse, proceeding without lock"), 1u) << text;
}

TEST(SharedLockLog, AHoldThatGetsTheLockLogsLockingLockedAndReleasingWithTheProcessId) {
  tests::PrivateLockFolder locks;
  ProtocolEnvironment::instance();  // its registry folder first: the log's replaces it for this test
  tests::LogFolders log;
  log.setMachineValues("\"logLevel\"=dword:00000003\n");
  Bench bench(emu::makeProfile(49, "1.5.0", 1));
  ASSERT_TRUE(bench.record);
  const std::vector<uint8_t> request{0x01, 0x02};
  bench.device->getDeviceResponse(bench.record->serial, request.data(), request.size(),
                                  bench.device->getHidCommand(bench.record->serial));
  const std::string text = log.logText();
  const std::string pid = std::to_string(::getpid());
  for (const char* line : {"Locking init : ", "Locked init : ", "Releasing init : ", "Locking : ", "Locked : ",
                           "Releasing : "}) {
    EXPECT_NE(text.find(std::string(line) + pid), std::string::npos) << line << pid << "\n" << text;
  }
  EXPECT_EQ(text.find("AcquireMutex"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Holders, SharedLock,
                         ::testing::Values(StalledHolder::OtherProcess, StalledHolder::OtherThread),
                         [](const ::testing::TestParamInfo<StalledHolder>& info) {
                           return info.param == StalledHolder::OtherProcess ? "OtherProcess" : "OtherThread";
                         });

}  // namespace
}  // namespace protocol_test
