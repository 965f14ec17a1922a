// The token's lock beside the shared one: its name is a plain file name whatever the serial; a
// turn that keeps its slice for its process keeps the token's lock and lets the shared lock go, so
// the users of another token are not kept out; and a process that holds the token's turn without
// progress delays a request on that token by one time-out, logged once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/lock/named_lock.h"
#include "tests/support/LockHolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/PrivateLockFolder.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/EngineLocks.h"

namespace protocol_test {
namespace {

using namespace std::chrono_literals;

TEST(TokenLockName, IsAPlainFileNameOfItsOwnForEachSerial) {
  const std::string longSerial(200, 'x');
  const std::vector<std::string> serials{"VQ0001",       "VQ0002",      "../../etc/passwd", "a/b\\c",
                                         std::string("\0\x01\xff", 3), "", longSerial,  longSerial + "y"};
  std::set<std::string> names;
  for (const std::string& serial : serials) {
    const std::string name = engine_locks::tokenLockName(serial);
    EXPECT_EQ(name.rfind("Velqor_Token_", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefh", 13), std::string::npos) << name;
    EXPECT_LE(name.size(), 13u + 64u) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), serials.size()) << "two serials share a lock";
}

// Whether another process could take the lock file now: a lock on a file opened anew belongs to
// another open file, which the kernel treats as another process's. A file not made yet is free.
bool freeForAnotherProcess(const std::string& name) {
  const int fd = ::open(platform::NamedLock::lockFilePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(TokenLock, AKeptTurnKeepsTheTokensLockAndLetsTheSharedLockGo) {
  tests::PrivateLockFolder locks;
  // A token of its own at each run: a slice kept at the last run may still linger on its files in
  // that run's folder.
  static int runs = 0;
  const std::string serial = "VQKEEP" + std::to_string(++runs);
  std::chrono::steady_clock::time_point letGo;
  {
    engine_locks::SharedHold turn(engine_locks::kRequestTimeoutMs, engine_locks::kInGetDeviceResponse, serial);
    ASSERT_TRUE(turn.whole());
    engine_locks::keepTurnForThisProcess();
    letGo = std::chrono::steady_clock::now();
  }
  const bool sharedFree = freeForAnotherProcess(engine_locks::kSharedLockName);
  const bool tokenFree = freeForAnotherProcess(engine_locks::tokenLockName(serial));
  const bool withinTheLinger = std::chrono::steady_clock::now() < letGo + 5ms;
  EXPECT_TRUE(sharedFree) << "the kept turn keeps the other tokens' users out";
  // The slice serves the process's turns that follow within 5 ms: a later look finds it over.
  if (withinTheLinger) {
    EXPECT_FALSE(tokenFree) << "the kept turn kept nothing of the token's lock";
  }
}

enum class Stalled { TokenLockAlone, TokenAndSharedLock };

class StalledTokenTurn : public ::testing::TestWithParam<Stalled> {};

TEST_P(StalledTokenTurn, DelaysARequestOnThatTokenByOneTimeOutThenItGoesOn) {
  tests::PrivateLockFolder locks;
  tests::LogFolders log;
  Bench bench(emu::makeProfile(49, "1.5.0", 1));
  ASSERT_TRUE(bench.record);
  tests::OwnedChild tokenHolder, sharedHolder;
  ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::tokenLockName(bench.record->serial), tokenHolder));
  if (GetParam() == Stalled::TokenAndSharedLock) {
    ASSERT_TRUE(tests::holdLockInOtherProcess(engine_locks::kSharedLockName, sharedHolder));
  }
  Token token(bench.device->issuer().c_str(), "getDeviceInfo", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 1);
  const auto start = std::chrono::steady_clock::now();
  const int result =
      bench.device->sendRequest(*bench.record, token, 1, bench.device->getHidCommand(bench.record->serial));
  const auto waited = std::chrono::steady_clock::now() - start;
  tokenHolder.kill();
  sharedHolder.kill();
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(engine_locks::kRequestTimeoutMs)) << "the token's lock was not waited for";
  EXPECT_LT(waited, std::chrono::milliseconds(2 * engine_locks::kRequestTimeoutMs)) << "the request waited more than once";
  const std::string text = log.logText();
  EXPECT_EQ(tests::occurrences(text, "AcquireMutex: timed out after 5000ms"), 1u) << text;
  EXPECT_EQ(tests::occurrences(text, "Failed to acquire mutex in getDeviceResponse, proceeding without lock"), 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(Holders, StalledTokenTurn, ::testing::Values(Stalled::TokenLockAlone, Stalled::TokenAndSharedLock),
                         [](const ::testing::TestParamInfo<Stalled>& info) {
                           return info.param == Stalled::TokenLockAlone ? "TokenLockAlone" : "TokenAndSharedLock";
                         });

}  // namespace
}  // namespace protocol_test
