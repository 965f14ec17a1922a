// The cross-process lock of an exchange: another process that holds it delays a request by the
// request time-out, after which the request goes on without the lock.
#include <chrono>

#include "platform/named_lock.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/EngineLocks.h"

namespace protocol_test {
namespace {

// Starts a process that takes the lock and keeps it until `holder` ends it; false when that
// process could not take it.
bool holdSharedLockInOtherProcess(tests::HelperGuard& holder) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  pid_t child = tests::forkHelper();
  if (child == 0) {
    ::close(ready[0]);
    platform::NamedLock lock(engine_locks::kSharedLockName);
    char byte = lock.acquire(std::chrono::milliseconds(2000)) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  holder.adopt(child);
  ::close(ready[1]);
  char byte = 0;
  const bool holds = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  return holds;
}

TEST(SharedLock, HeldByAnotherProcessDelaysTheRequestThenItGoesOn) {
  tests::TempFolder locks;
  tests::ScopedEnvironment environment;
  environment.set("VELQOR_LOCK_DIR", locks.path());
  Bench bench(emu::makeProfile(49, "1.5.0", 1));
  ASSERT_TRUE(bench.record);
  tests::HelperGuard holder;
  ASSERT_TRUE(holdSharedLockInOtherProcess(holder));
  Token token(bench.device->issuer().c_str(), "getDeviceInfo", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 1);
  auto start = std::chrono::steady_clock::now();
  int result = bench.device->sendRequest(*bench.record, token, 1, bench.device->getHidCommand(bench.record->serial));
  auto waited = std::chrono::steady_clock::now() - start;

  holder.stop();
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(engine_locks::kRequestTimeoutMs));
}

}  // namespace
}  // namespace protocol_test
