// The cross-process lock of an exchange: another process that holds it delays a request by the
// request time-out, after which the request goes on without the lock.
#include <chrono>

#include "tests/support/LockHolder.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/EngineLocks.h"

namespace protocol_test {
namespace {

TEST(SharedLock, HeldByAnotherProcessDelaysTheRequestThenItGoesOn) {
  tests::TempFolder locks;
  tests::ScopedEnvironment environment;
  environment.set("VELQOR_LOCK_DIR", locks.path());
  Bench bench(emu::makeProfile(49, "1.5.0", 1));
  ASSERT_TRUE(bench.record);
  tests::OwnedChild holder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::kSharedLockName, holder));
  Token token(bench.device->issuer().c_str(), "getDeviceInfo", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 1);
  auto start = std::chrono::steady_clock::now();
  int result = bench.device->sendRequest(*bench.record, token, 1, bench.device->getHidCommand(bench.record->serial));
  auto waited = std::chrono::steady_clock::now() - start;

  holder.kill();
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(engine_locks::kRequestTimeoutMs));
}

}  // namespace
}  // namespace protocol_test
