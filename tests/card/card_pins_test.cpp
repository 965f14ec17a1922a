// The two passwords of a card token against the virtual chip: checks, the tries counters in the
// DeviceInfo file, changes, and the single-sign-on cache on the test's clock (memory, file, a
// second process, elevation, the window's edges).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "card/SsoCacheFile.h"
#include "platform/elevation.h"
#include "tests/card/ChipOnFakeReader.h"
#include "tests/card/DeviceInfoBytes.h"

namespace card_test {
namespace {

// These are the instruction bytes counted in the chip's command log. UPDATE BINARY stands for the
// writes to the DeviceInfo file.
constexpr uint8_t kVerify = 0x20;
constexpr uint8_t kChangeReference = 0x24;
constexpr uint8_t kUpdateBinary = 0xD6;
const char* const kUserPassword = "794013";  // the chip's initial PINs
const char* const kAdminPassword = "794013";

// lstat does not follow symbolic links, so a link left at the cache path counts as existing.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// CI runs as root, which counts as elevated: the tests play an ordinary user unless they say so.
class CardPins : public ::testing::Test {
 protected:
  // The destructor clears the override, so later tests see the real elevation again.
  CardPins() { platform::elevation::setOverride(false); }
  ~CardPins() override { platform::elevation::setOverride(std::nullopt); }
};

// This is one row of the password table. prepare edits the chip before the host reads it, run
// calls the card, and the counts describe the chip afterwards.
struct PinCase {
  const char* name;
  std::function<void(ChipOnFakeReader&)> prepare;
  std::function<int(PKCS11CCIDDeviceInterface&)> run;
  int result;
  int verifies;        // VERIFY commands that reached the chip
  uint8_t userTries;   // byte 118 afterwards
  uint8_t soFailures;  // byte 375 afterwards
  // This counts the UPDATE BINARY commands the call sent.
  int deviceInfoWrites;
};

// Each row runs on its own fresh chip, which starts with 8 user tries and no administrator
// failures.
TEST_F(CardPins, PasswordChecksAndTheirCounters) {
  auto none = [](ChipOnFakeReader&) {};
  auto user = [](const char* password) {
    return [password](PKCS11CCIDDeviceInterface& card) { return card.validateTokenPassword(kSerial, password, 0); };
  };
  auto admin = [](const char* password) {
    return [password](PKCS11CCIDDeviceInterface& card) { return card.validateSOPassword(kSerial, password); };
  };
  // plainAnswers answers the next `count` VERIFY commands with one fixed status word, the answers
  // the row names call plain. With one such answer the host resends on a new channel and the
  // resent result is counted. With two answers the counters stay as they were.
  auto plainAnswers = [](int count) {
    return [count](ChipOnFakeReader& bench) {
      bench.chip.addFault(ChipFault{ChipFaultKind::StatusWord, kVerify, count, 0x6982});
    };
  };
  // A wrong password costs one try (8 to 7) and one write. A right one after failures restores 8
  // with one write, but needs no write when nothing was lost. Locked, empty or too-short input
  // sends no VERIFY.
  const std::vector<PinCase> cases = {
      {"right user password, tries already 8", none, user(kUserPassword), 0, 1, 8, 0, 0},
      {"right user password after failures", [](ChipOnFakeReader& b) { setInfoBytes(b, {{118, 5}}); },
       user(kUserPassword), 0, 1, 8, 0, 1},
      {"wrong user password", none, user("000000"), -202, 1, 7, 0, 1},
      {"locked at 0: no command", [](ChipOnFakeReader& b) { setInfoBytes(b, {{118, 0}}); }, user(kUserPassword),
       -202, 0, 0, 0, 0},
      {"empty user password, single sign-on off", none, user(""), -202, 0, 8, 0, 0},
      {"wrong answer plain once: resent on a new channel, counted once", plainAnswers(1), user("000000"), -202, 2,
       7, 0, 1},
      {"right password answered plain once", plainAnswers(1), user(kUserPassword), 0, 2, 8, 0, 0},
      {"plain twice: never counted", plainAnswers(2), user("000000"), -202, 2, 8, 0, 0},
      {"wrong administrator password", none, admin("wrong-admin"), -202, 1, 8, 1, 1},
      {"right administrator password after failures", [](ChipOnFakeReader& b) { setInfoBytes(b, {{375, 3}}); },
       admin(kAdminPassword), 0, 1, 8, 0, 1},
      {"right administrator password, no failures", none, admin(kAdminPassword), 0, 1, 8, 0, 0},
      {"empty administrator password", none, admin(""), -202, 0, 8, 0, 0},
      {"new user password of 3 bytes",
       none, [](PKCS11CCIDDeviceInterface& c) { return c.changeTokenPin(kSerial, kUserPassword, "123"); }, -208, 0, 8,
       0, 0},
      {"new administrator password of 3 bytes", none,
       [](PKCS11CCIDDeviceInterface& c) { return c.changeSOPassword(kSerial, kAdminPassword, "123"); }, -208, 0, 8,
       0, 0},
      {"user change without the old password", none,
       [](PKCS11CCIDDeviceInterface& c) { return c.changeTokenPin(kSerial, "", "12345678"); }, -202, 0, 8, 0, 0},
      {"administrator change without the old password", none,
       [](PKCS11CCIDDeviceInterface& c) { return c.changeSOPassword(kSerial, "", "12345678"); }, -202, 0, 8, 0, 0},
      {"user change with a wrong old password", none,
       [](PKCS11CCIDDeviceInterface& c) { return c.changeTokenPin(kSerial, "000000", "12345678"); }, -202, 1, 7, 0,
       1},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOnFakeReader bench;
    // prepare runs before list(), so the host's first read of DeviceInfo already sees the edited
    // bytes.
    c.prepare(bench);
    bench.list();
    // The counts are taken after list(), so commands sent while listing are excluded.
    const int verifiesBefore = bench.chip.commandCount(kVerify);
    const int writesBefore = bench.chip.commandCount(kUpdateBinary);
    EXPECT_EQ(c.run(*bench.card), c.result);
    EXPECT_EQ(bench.chip.commandCount(kVerify) - verifiesBefore, c.verifies);
    EXPECT_EQ(infoByte(bench, 118), c.userTries);
    EXPECT_EQ(infoByte(bench, 375), c.soFailures);
    EXPECT_EQ(bench.chip.commandCount(kUpdateBinary) - writesBefore, c.deviceInfoWrites);
  }
}

// A locked user password is refused without a VERIFY and logged. A short new password or a missing
// old one is rejected before anything reaches the reader.
TEST_F(CardPins, TheLockedMessageAndNoCardTrafficForShortPasswords) {
  ChipOnFakeReader bench;
  setInfoBytes(bench, {{118, 0}});
  bench.list();
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, kUserPassword, 0), -202);
  EXPECT_TRUE(bench.log.contains("CCID verifyPin: maximum pin retry count reached - device is locked"));
  const size_t sent = bench.pcsc.sent.size();
  EXPECT_EQ(bench.card->changeTokenPin(kSerial, kUserPassword, "123"), -208);
  EXPECT_EQ(bench.card->changeTokenPin(kSerial, "", "1234"), -202);
  EXPECT_EQ(bench.pcsc.sent.size(), sent);
  EXPECT_TRUE(bench.log.contains("CCID changeTokenPin: new password must be at least 4 bytes"));
}

// Byte 116 and the time at offset 100 record only the first change: a change a minute later leaves
// the stored time at the first value.
TEST_F(CardPins, ChangingTheUserPasswordRecordsTheFirstTimeOnly) {
  ChipOnFakeReader bench(chipConfig(ChipState::Provisioned));
  bench.list();
  ASSERT_EQ(infoByte(bench, 116), 0);
  ASSERT_EQ(infoTime(bench, 100), 0u);
  const uint64_t first = bench.clockMs;
  EXPECT_EQ(bench.card->changeTokenPin(kSerial, kUserPassword, "24681357"), 0);
  EXPECT_EQ(infoByte(bench, 116), 1);
  EXPECT_EQ(infoTime(bench, 100), first);
  // The new reference data were sent with P1 01 and P2 82.
  std::vector<Bytes> changes = bench.sentWith(kChangeReference);
  ASSERT_EQ(changes.size(), 1u);
  // Only the four header bytes are compared: 0C, 24, then P1 01 and P2 82.
  EXPECT_EQ(Bytes(changes[0].begin(), changes[0].begin() + 4), fromHex("0C240182"));

  bench.clockMs += 60000;
  EXPECT_EQ(bench.card->changeTokenPin(kSerial, "24681357", "11223344"), 0);
  EXPECT_EQ(infoTime(bench, 100), first);
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "24681357", 0), -202);
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "11223344", 0), 0);
}

// The change sets byte 117 to 1, after which only the new password validates. A wrong old password
// is refused with -202.
TEST_F(CardPins, ChangingTheAdministratorPassword) {
  ChipOnFakeReader bench;
  bench.list();
  EXPECT_EQ(bench.card->changeSOPassword(kSerial, kAdminPassword, "admin-new"), 0);
  EXPECT_EQ(infoByte(bench, 117), 1);
  EXPECT_EQ(bench.card->validateSOPassword(kSerial, kAdminPassword), -202);
  EXPECT_EQ(bench.card->validateSOPassword(kSerial, "admin-new"), 0);
  EXPECT_EQ(bench.card->changeSOPassword(kSerial, "wrong", "admin-newer"), -202);
}

// With false the call reads byte 118, the user tries left (8 at the start). With true it reads
// byte 375, the administrator failures. After the bytes are edited on the chip, the next calls
// return the new values.
TEST_F(CardPins, FailureCountsAreReadFromTheCardEveryTime) {
  ChipOnFakeReader bench;
  bench.list();
  EXPECT_EQ(bench.card->getDevicePasswordFailureCount(kSerial, false), 8);
  EXPECT_EQ(bench.card->getDevicePasswordFailureCount(kSerial, true), 0);
  setInfoBytes(bench, {{118, 3}, {375, 2}});
  EXPECT_EQ(bench.card->getDevicePasswordFailureCount(kSerial, false), 3);
  EXPECT_EQ(bench.card->getDevicePasswordFailureCount(kSerial, true), 2);
  // Over a lent handle the session has no connection of its own: a count is still no lost session.
  platform::pcsc::CardHandle lent = 0;
  uint32_t protocol = 0;
  ASSERT_EQ(bench.pcsc.connect(77, kReader, &lent, &protocol), 0);
  bench.card->setExternalHandle(lent);
  const size_t pauses = bench.pauses.size();
  EXPECT_EQ(bench.card->getDevicePasswordFailureCount(kSerial, false), 3);
  EXPECT_EQ(bench.pauses.size(), pauses);
}

// Single sign-on switched on in the chip's DeviceInfo file before the host reads it.
class SingleSignOn : public CardPins {
 protected:
  // The base constructor has already cleared elevation, and `bench` is built before this body
  // runs, so byte 119 is set before list() reads DeviceInfo.
  SingleSignOn() {
    setInfoBytes(bench, {{119, 1}});
    bench.list();
  }
  // The password once: the window opens at the bench's clock.
  void logIn() { ASSERT_EQ(bench.card->validateTokenPassword(kSerial, kUserPassword, 0), 0); }
  // A new channel, as after another process's PACE: the chip forgets it, the host learns it.
  void newChannel() {
    // reset() drops the chip's verified state. The getDeviceInfo call makes the host talk to the
    // chip again, and pinVerified(2) confirms the state is gone.
    bench.chip.reset();
    ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
    ASSERT_FALSE(bench.chip.pinVerified(2));
  }
  // This is the per-serial file that both card objects, as two processes, share.
  std::string cacheFile() const { return ssocache::path(kSerial); }

  ChipOnFakeReader bench;
};

// One right password stores the login time from byte 108 and writes the cache file. An empty
// password then succeeds without a VERIFY.
TEST_F(SingleSignOn, APasswordOpensTheWindowAndFillsBothCaches) {
  logIn();
  EXPECT_EQ(infoTime(bench, 108), bench.clockMs);
  EXPECT_TRUE(exists(cacheFile()));
  const int verifies = bench.chip.commandCount(kVerify);
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "", 0), 0);
  EXPECT_EQ(bench.chip.commandCount(kVerify), verifies);  // the card still holds the PIN verified
  EXPECT_TRUE(bench.log.contains("CCID verifyPin: SSO active, skipping VERIFY (card security state valid)"));
}

// Each row logs in on a fresh bench and then moves the clock. The window counts whole seconds, so
// 1,800,999 ms (1800 s) is still open and 1,801,000 ms (1801 s) is not. A clock 1 ms before the
// login time also counts as expired.
TEST_F(SingleSignOn, TheWindowOnTheClock) {
  struct Case {
    const char* name;
    int64_t offsetMs;
    int result;
  };
  const std::vector<Case> cases = {
      {"1,800,999 ms: open", 1800999, 0},
      {"1,801,000 ms: expired", 1801000, 49},
      {"a reference time in the future", -1, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOnFakeReader fresh;
    setInfoBytes(fresh, {{119, 1}});
    fresh.list();
    const uint64_t start = fresh.clockMs;
    ASSERT_EQ(fresh.card->validateTokenPassword(kSerial, kUserPassword, 0), 0);
    // The sum is taken in unsigned arithmetic, which wraps, so an offset of -1 yields start - 1.
    fresh.clockMs = start + c.offsetMs;
    EXPECT_EQ(fresh.card->validateTokenPassword(kSerial, "", 0), c.result);
    // Expiry returns 49, deletes the cache file and logs the message.
    if (c.result == 49) {
      EXPECT_FALSE(exists(ssocache::path(kSerial)));
      EXPECT_TRUE(fresh.log.contains("CCID validateTokenPassword: SSO cache expired, re-authentication required"));
    }
  }
}

// 1,801,000 ms is logged as 1801 s against the 1800 s limit. After expiry an empty password keeps
// returning 49, not -202, until a real password opens a new window.
TEST_F(SingleSignOn, ExpiryMessageCountsWholeSeconds) {
  logIn();
  bench.clockMs += 1801000;
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "", 0), 49);
  EXPECT_TRUE(bench.log.contains("CCID verifyPin: SSO cache expired (1801s > 1800s)"));
  // The memory cache went too: the next empty password asks for the user's input.
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "", 0), 49);
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, kUserPassword, 0), 0);
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "", 0), 0);
}

// With the file removed, only the in-memory copy can re-verify. After the new channel and
// 1,000,000 ms, still inside the window, the host sends VERIFY itself and moves the login time to
// the new clock.
TEST_F(SingleSignOn, ANewChannelReverifiesFromMemoryAndRenewsTheWindow) {
  logIn();
  ASSERT_TRUE(ssocache::remove(kSerial));  // memory alone
  newChannel();
  bench.clockMs += 1000000;
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "", 0), 0);
  EXPECT_TRUE(bench.log.contains("CCID verifyPin: SSO cached PIN re-verification succeeded"));
  EXPECT_TRUE(bench.chip.pinVerified(2));
  EXPECT_EQ(infoTime(bench, 108), bench.clockMs);
}

TEST_F(SingleSignOn, ASecondProcessReverifiesFromTheFile) {
  logIn();
  // The second card has no memory copy. It must find the token before addressing it by serial, and
  // can then succeed only through the file that logIn wrote.
  std::unique_ptr<PKCS11CCIDDeviceInterface> other = bench.anotherCard();
  ASSERT_EQ(other->getConnectedDeviceList(), std::vector<std::string>{kSerial});
  EXPECT_EQ(other->validateTokenPassword(kSerial, "", 0), 0);
  EXPECT_TRUE(bench.log.contains("CCID verifyPin: SSO file-cached PIN re-verification succeeded"));
  EXPECT_TRUE(bench.chip.pinVerified(2));
}

// After the change the file holds the new password's data, so the second card re-verifies with it.
TEST_F(SingleSignOn, AChangedPasswordReplacesTheCachedHash) {
  logIn();
  ASSERT_EQ(bench.card->changeTokenPin(kSerial, kUserPassword, "55667788"), 0);
  std::unique_ptr<PKCS11CCIDDeviceInterface> other = bench.anotherCard();
  other->getConnectedDeviceList();
  EXPECT_EQ(other->validateTokenPassword(kSerial, "", 0), 0);
  // A change sends VERIFY with the old password also while the cache holds the PIN.
  EXPECT_EQ(bench.card->changeTokenPin(kSerial, "", "99887766"), -202);
}

// Every malformed cache a row makes must be deleted and answered with -202 by a new card. The rows
// share one bench, so byte 118 staying at 8 shows that none of them spent a try. Sizes 15 and 17
// sit on either side of the 16 bytes saved in the other rows.
TEST_F(SingleSignOn, BadCacheFilesAreDeletedAndAskForThePassword) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"15 bytes protected", [](const std::string&) { ssocache::save(kSerial, Bytes(15, 0x11)); }},
      {"17 bytes protected", [](const std::string&) { ssocache::save(kSerial, Bytes(17, 0x11)); }},
      {"garbled",
       [](const std::string& p) {
         ssocache::save(kSerial, Bytes(16, 0x11));
         // Overwriting the saved file with 60 characters leaves a file that no longer matches what
         // save wrote.
         std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(60, 'x');
       }},
      {"another token's blob",
       [](const std::string& p) {
         ssocache::save("VK0000099", Bytes(16, 0x11));
         // A blob saved for another serial is moved to this serial's path.
         ASSERT_EQ(::rename(ssocache::path("VK0000099").c_str(), p.c_str()), 0);
       }},
      {"16 bytes that are not the PIN's", [](const std::string&) { ssocache::save(kSerial, Bytes(16, 0x11)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(cacheFile());
    const int verifies = bench.chip.commandCount(kVerify);
    std::unique_ptr<PKCS11CCIDDeviceInterface> other = bench.anotherCard();
    other->getConnectedDeviceList();
    EXPECT_EQ(other->validateTokenPassword(kSerial, "", 0), -202);
    EXPECT_FALSE(exists(cacheFile()));
    // A cache file that is read may cause at most one VERIFY.
    EXPECT_LE(bench.chip.commandCount(kVerify) - verifies, 1);
    EXPECT_EQ(infoByte(bench, 118), 8);  // no try is spent on a cached hash
  }
  EXPECT_TRUE(bench.log.contains("CCID verifyPin: SSO active but no valid cached PIN, requiring user input"));
}

// While elevated, a password check writes no file, yet an empty password still works from memory.
// Elevation is dropped only to write a file, which clearExternalHandle must then delete while
// elevated.
TEST_F(SingleSignOn, AnElevatedProcessUsesMemoryOnlyAndStillDeletes) {
  logIn();
  ASSERT_TRUE(exists(cacheFile()));
  platform::elevation::setOverride(true);
  ASSERT_TRUE(ssocache::remove(kSerial));
  ASSERT_EQ(bench.card->validateTokenPassword(kSerial, kUserPassword, 0), 0);
  EXPECT_FALSE(exists(cacheFile()));  // never written
  newChannel();
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "", 0), 0);  // from memory

  platform::elevation::setOverride(false);
  ssocache::save(kSerial, Bytes(16, 0x22));
  platform::elevation::setOverride(true);
  EXPECT_EQ(bench.card->clearExternalHandle(), 0);
  EXPECT_FALSE(exists(cacheFile()));
}

// Withdrawing the handle deletes the file and forgets the memory copy. After a new channel the
// chip no longer holds the PIN, and the empty password is refused with -202.
TEST_F(SingleSignOn, WithdrawingTheLentHandleForgetsThePin) {
  logIn();
  ASSERT_TRUE(exists(cacheFile()));
  EXPECT_EQ(bench.card->clearExternalHandle(), 0);
  EXPECT_FALSE(exists(cacheFile()));
  newChannel();
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "", 0), -202);
  EXPECT_TRUE(bench.log.contains("CCID verifyPin: SSO active but no valid cached PIN, requiring user input"));
}

}  // namespace
}  // namespace card_test
