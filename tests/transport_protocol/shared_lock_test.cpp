// The cross-process lock of an exchange: another process that holds it delays a request by the
// request time-out, after which the request goes on without the lock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/named_lock.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/EngineLocks.h"

namespace protocol_test {
namespace {

pid_t holdSharedLockInOtherProcess() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    platform::NamedLock lock(engine_locks::kSharedLockName);
    char byte = lock.acquire(std::chrono::milliseconds(2000)) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  char byte = 0;
  (void)!::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return byte == 'y' ? child : -1;
}

TEST(SharedLock, HeldByAnotherProcessDelaysTheRequestThenItGoesOn) {
  tests::TempFolder locks;
  ::setenv("VELQOR_LOCK_DIR", locks.path().c_str(), 1);
  Bench bench(emu::makeProfile(49, "1.5.0", 1));
  ASSERT_TRUE(bench.record);
  pid_t holder = holdSharedLockInOtherProcess();
  ASSERT_GT(holder, 0);
  Token token(bench.device->issuer().c_str(), "getDeviceInfo", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 1);
  auto start = std::chrono::steady_clock::now();
  int result = bench.device->sendRequest(*bench.record, token, 1, bench.device->getHidCommand(bench.record->serial));
  auto waited = std::chrono::steady_clock::now() - start;

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::unsetenv("VELQOR_LOCK_DIR");
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(engine_locks::kRequestTimeoutMs));
}

}  // namespace
}  // namespace protocol_test
