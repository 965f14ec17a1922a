// A request whose turn had to go on without the other processes (their holder made no progress)
// and met another process's challenge (the token answers 256 to the request and to its resend, or
// its answer was sealed under the other process's key) runs again rather than fail, in the same
// turn: the request waits once, and a thread of this
// process that waits meanwhile gets its turn only after the request is done. A request whose turn
// held the other processes out is not repeated (signing_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "platform/lock/named_lock.h"
#include "tests/handler/HandlerFixture.h"
#include "tests/support/KernelQueue.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"
#include "transport/EngineLocks.h"

namespace handler_test {
namespace {

struct Case {
  const char* name;
  std::function<int(FakeBed&)> request;
  std::function<size_t(FakeBed&)> deviceCalls;
  size_t callsWanted = 3;  // the request, its resend, and the request once more
};

int signWith(FakeBed& bed, std::deque<int> answers) {
  bed.usb->signAnswers = std::move(answers);
  Bytes input(32, 0x41);
  unsigned char signature[512];
  int length = 0;
  return bed.handler->signHash("S1", idOf(1).data(), "", input.data(), 32, signature, &length, false);
}

int signOnce(FakeBed& bed) { return signWith(bed, {256, 256}); }
int signPastAnUndecryptableAnswer(FakeBed& bed) { return signWith(bed, {FakeDeviceInterface::kUndecryptable}); }

int decryptOnce(FakeBed& bed) {
  bed.usb->decryptAnswers = {256, 256};
  Bytes cipher(256, 3);
  unsigned char* plain = nullptr;
  int plainLength = 0;
  const int code = bed.handler->decrypt("S1", idOf(1).data(), "pw", cipher.data(), 256, &plain, &plainLength, false);
  delete[] plain;
  return code;
}

enum class Beside { Nothing, AWaitingThread };

class KeyReplacedByAnotherProcess : public ::testing::TestWithParam<std::tuple<Case, Beside>> {};

TEST_P(KeyReplacedByAnotherProcess, TheRequestRunsAgainInItsTurnAfterOneWait) {
  const Case& request = std::get<0>(GetParam());
  tests::TempFolder locks;
  tests::ScopedEnvironment environment;
  environment.set("VELQOR_LOCK_DIR", locks.path());
  FakeBed bed;
  bed.initWithUsbToken();
  bed.usb->exchangesTakeTheSharedLock = true;
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::kSharedLockName, holder));
  using Clock = std::chrono::steady_clock;
  // The device calls the request had made when the other thread's turn came: all of them, when
  // its turn came after the request's.
  std::atomic<size_t> callsAtOtherTurn{0};
  std::thread other;
  if (std::get<1>(GetParam()) == Beside::AWaitingThread) {
    // Comes once the request's turn waits for the other processes (its place in the file's queue).
    other = std::thread([&] {
      if (!tests::awaitWaiting(platform::NamedLock::lockFilePath(engine_locks::kSharedLockName), 1)) return;
      platform::NamedLock lock(engine_locks::kSharedLockName);
      const platform::NamedLock::Hold held = lock.acquireHold(std::chrono::milliseconds(1000));
      callsAtOtherTurn = request.deviceCalls(bed);
      if (platform::NamedLock::holdsSomething(held)) lock.release();
    });
  }
  const auto start = Clock::now();
  EXPECT_EQ(request.request(bed), 0);
  const auto end = Clock::now();
  if (other.joinable()) other.join();
  EXPECT_EQ(request.deviceCalls(bed), request.callsWanted);
  EXPECT_LT(end - start, std::chrono::milliseconds(2 * engine_locks::kRequestTimeoutMs)) << "the request waited again";
  if (std::get<1>(GetParam()) == Beside::AWaitingThread) {
    EXPECT_EQ(callsAtOtherTurn.load(), request.callsWanted) << "the waiting thread got a turn inside the request";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, KeyReplacedByAnotherProcess,
    ::testing::Combine(
        ::testing::Values(Case{"Sign", signOnce, [](FakeBed& bed) { return bed.usb->signCalls.size(); }},
                          Case{"SignPastAnUndecryptableAnswer", signPastAnUndecryptableAnswer,
                               [](FakeBed& bed) { return bed.usb->signCalls.size(); }, 2},
                          Case{"Decrypt", decryptOnce,
                               [](FakeBed& bed) {
                                 return static_cast<size_t>(
                                     std::count(bed.usb->calls.begin(), bed.usb->calls.end(), "decrypt"));
                               }}),
        ::testing::Values(Beside::Nothing, Beside::AWaitingThread)),
    [](const ::testing::TestParamInfo<std::tuple<Case, Beside>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Beside::Nothing ? "" : "BesideAWaitingThread");
    });

}  // namespace
}  // namespace handler_test
