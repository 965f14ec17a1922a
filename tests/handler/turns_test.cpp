// A request whose turn had to go on without the other processes (their holder made no progress)
// and met another process's challenge (the token answers 256 to the request and to its resend)
// runs again in a new turn rather than fail, once the first wait is over: the request waits once.
// A request whose turn held the other processes out is not repeated (signing_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "tests/handler/HandlerFixture.h"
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
};

int signOnce(FakeBed& bed) {
  bed.usb->signAnswers = {256, 256};
  Bytes input(32, 0x41);
  unsigned char signature[512];
  int length = 0;
  return bed.handler->signHash("S1", idOf(1).data(), "", input.data(), 32, signature, &length, false);
}

int decryptOnce(FakeBed& bed) {
  bed.usb->decryptAnswers = {256, 256};
  Bytes cipher(256, 3);
  unsigned char* plain = nullptr;
  int plainLength = 0;
  const int code = bed.handler->decrypt("S1", idOf(1).data(), "pw", cipher.data(), 256, &plain, &plainLength, false);
  delete[] plain;
  return code;
}

class KeyReplacedByAnotherProcess : public ::testing::TestWithParam<Case> {};

TEST_P(KeyReplacedByAnotherProcess, TheRequestRunsAgainInANewTurnAfterOneWait) {
  tests::TempFolder locks;
  tests::ScopedEnvironment environment;
  environment.set("VELQOR_LOCK_DIR", locks.path());
  FakeBed bed;
  bed.initWithUsbToken();
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::kSharedLockName, holder));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetParam().request(bed), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(GetParam().deviceCalls(bed), 3u) << "the request, its resend, and the request in a new turn";
  EXPECT_LT(waited, std::chrono::milliseconds(2 * engine_locks::kRequestTimeoutMs)) << "the new turn waited again";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, KeyReplacedByAnotherProcess,
    ::testing::Values(Case{"Sign", signOnce, [](FakeBed& bed) { return bed.usb->signCalls.size(); }},
                      Case{"Decrypt", decryptOnce,
                           [](FakeBed& bed) {
                             return static_cast<size_t>(
                                 std::count(bed.usb->calls.begin(), bed.usb->calls.end(), "decrypt"));
                           }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace handler_test
