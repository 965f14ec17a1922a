// Password checks with their retry counts, renaming, single sign-on, and the two wipes with their
// effect on the caches.
#include <gtest/gtest.h>

#include "tests/handler/HandlerFixture.h"
#include "tests/handler_exports/LogCapture.h"

namespace handler_test {
namespace {

// S1's model flag, fingerprint capacity and free slots, and the fingerprint flag validatePassword
// must send to the USB interface.
struct FingerprintFlagCase {
  uint32_t modelFlag;
  uint32_t capacity;
  uint32_t freeSlots;
  int expectedFlag;
};

TEST(ValidatePassword, FingerprintFlagFollowsThisTokensInformation) {
  // Only model flag 1 with all 10 slots free gives 0. One used slot (9 of 10 free) gives 1. Model
  // flag 0 gives 1 even with no capacity at all.
  for (FingerprintFlagCase c : {FingerprintFlagCase{1, 10, 10, 0}, FingerprintFlagCase{1, 10, 9, 1},
                                FingerprintFlagCase{0, 10, 10, 1}, FingerprintFlagCase{0, 0, 0, 1}}) {
    FakeBed bed;
    bed.prepareUsb = [&](FakeDeviceInterface& device) {
      device.connected = {"S1", "S2"};
      DeviceInfo& info = device.deviceInfo["S1"];
      info.modelFlag = c.modelFlag;
      info.fingerprintCapacity = c.capacity;
      info.fingerprintSlotsFree = c.freeSlots;
      device.deviceInfo["S2"].modelFlag = 1 - c.modelFlag;  // the other token must not decide
    };
    bed.handler->init(0, nullptr, 2);
    // S2, with the opposite flag, is read first, so the flag for S1 must come from S1's own
    // information and not from the most recent read.
    bed.handler->getTokenInfo("S2");
    EXPECT_EQ(bed.handler->validatePassword("S1", "pw", 1, nullptr), 0);
    ASSERT_EQ(bed.usb->fingerprintFlags.size(), 1u);
    EXPECT_EQ(bed.usb->fingerprintFlags[0], c.expectedFlag) << c.modelFlag << " " << c.capacity << " " << c.freeSlots;
  }
}

TEST(ValidatePassword, WrongUserPasswordReportsTheAttemptsLeft) {
  LogCapture log;
  FakeBed bed;
  bed.initWithUsbToken();
  // The fake refuses with 63. The handler returns that code unchanged and copies the fake's
  // remaining attempts into attempts.
  bed.usb->userPasswordAnswers = {63};
  bed.usb->userAttemptsLeft = 4;
  int attempts = -1;
  EXPECT_EQ(bed.handler->validatePassword("S1", "bad", 1, &attempts), 63);
  EXPECT_EQ(attempts, 4);
  EXPECT_TRUE(log.contains("Validate user password failed : 63"));

  bed.usb->userPasswordAnswers = {63};
  EXPECT_EQ(bed.handler->validatePassword("S1", "bad", 1, nullptr), 63);

  attempts = -1;
  // The 256 answer is met by a resend and the second answer, 0, succeeds. attempts stays untouched
  // on success.
  bed.usb->userPasswordAnswers = {256, 0};
  EXPECT_EQ(bed.handler->validatePassword("S1", "good", 1, &attempts), 0);
  EXPECT_EQ(attempts, -1) << "nothing is written on success";
}

TEST(ValidatePassword, AnyOtherRoleChecksTheSoPassword) {
  LogCapture log;
  // Roles 2, 3 and 0 all go to the SO check. The 256 answer is resent, so validateSOPassword runs
  // twice. attempts is set to 0, and no fingerprint flag is sent.
  for (int role : {2, 3, 0}) {
    FakeBed bed;
    bed.initWithUsbToken();
    bed.usb->soPasswordAnswers = {256, 63};
    int attempts = -1;
    EXPECT_EQ(bed.handler->validatePassword("S1", "bad", role, &attempts), 63);
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(std::count(bed.usb->calls.begin(), bed.usb->calls.end(), "validateSOPassword"), 2);
    EXPECT_TRUE(bed.usb->fingerprintFlags.empty());
  }
  EXPECT_TRUE(log.contains("So password failure count : 0"));
}

TEST(ChangePasswords, UserPinResendsOnceAndReportsAttempts) {
  FakeBed bed;
  bed.initWithUsbToken();
  int attempts = -1;
  // The user-PIN change resends after 256 and succeeds. A refusal with 63 returns false and fills
  // attempts when given. A null attempts pointer or a null old password also returns false.
  bed.usb->changePinAnswers = {256, 0};
  EXPECT_TRUE(bed.handler->changeUserPassword("S1", "old", "new", &attempts, true, true));
  bed.usb->changePinAnswers = {63};
  bed.usb->userAttemptsLeft = 2;
  EXPECT_FALSE(bed.handler->changeUserPassword("S1", "bad", "new", &attempts, false, false));
  EXPECT_EQ(attempts, 2);
  EXPECT_FALSE(bed.handler->changeUserPassword("S1", "bad", "new", nullptr, false, false));
  EXPECT_FALSE(bed.handler->changeUserPassword("S1", nullptr, "new", &attempts, false, false));

  // Unlike the user PIN, the SO change does not resend: the first call takes the 256 answer and
  // fails, and the second gets 0.
  bed.usb->changeSoAnswers = {256, 0};
  EXPECT_FALSE(bed.handler->changeSOPassword("S1", "old", "new")) << "no resend for the SO password";
  EXPECT_TRUE(bed.handler->changeSOPassword("S1", "old", "new"));
}

TEST(Administration, RenameAndSingleSignOnPassTheAnswerThrough) {
  FakeBed bed;
  bed.initWithUsbToken();
  bed.usb->setNameAnswer = 40;
  EXPECT_EQ(bed.handler->setTokenName("S1", "My token"), 40);
  EXPECT_EQ(bed.usb->lastName, "My token");
  EXPECT_EQ(bed.handler->setSingleSignOn("S1", 1), 0);
  EXPECT_EQ(bed.usb->lastSingleSignOn, 1);
  EXPECT_EQ(bed.handler->setTokenName(nullptr, "x"), -1);
}

TEST(Administration, InitializeEmptiesTheListsOnlyOnSuccess) {
  FakeBed bed;
  bed.initWithUsbToken();
  addKeyPair(*bed.usb, idOf(1), false);
  addCertificate(*bed.usb, idOf(2), Bytes(10, 1));
  bed.handler->initDevice("S1", true);
  bed.usb->initializeAnswer = 63;
  EXPECT_EQ(bed.handler->initializeToken("S1", "so"), 63);
  EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 1u);
  bed.usb->initializeAnswer = 0;
  EXPECT_EQ(bed.handler->initializeToken("S1", "so"), 0);
  EXPECT_TRUE(bed.handler->getKeyPairList("S1").empty());
  EXPECT_TRUE(bed.handler->getCertificateList("S1").empty());
  EXPECT_EQ(bed.handler->initializeToken("S9", "so"), 0);  // no entry is created for an unknown token
}

// Zeroize checks the SO password, deletes each own-family credential in list order, and then
// zeroizes the rest. It returns the first non-zero answer, and the cached list changes only when
// every step succeeds.
TEST(Administration, ZeroizeDeletesOwnCredentialsFirstAndStopsAtTheFirstFailure) {
  FakeBed bed;
  bed.initWithUsbToken();
  addKeyPair(*bed.usb, idOf(1), true);
  addKeyPair(*bed.usb, idOf(2), false);
  addKeyPair(*bed.usb, idOf(3), true);
  bed.handler->initDevice("S1", true);

  bed.usb->calls.clear();
  bed.usb->soPasswordAnswers = {63};
  EXPECT_EQ(bed.handler->zeroizeKey("S1", "wrong"), 63);
  EXPECT_EQ(bed.usb->calls, std::vector<std::string>{"validateSOPassword"})
      << "a wrong administrator password deletes nothing";
  EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 3u);

  bed.usb->calls.clear();
  // The first own-family deletion is answered 7, so the loop stops after that single call.
  bed.usb->deleteOwnAnswers = {7};
  EXPECT_EQ(bed.handler->zeroizeKey("S1", "so"), 7);
  EXPECT_EQ(bed.usb->calls, (std::vector<std::string>{"validateSOPassword", "deleteCredentialVelqor"}));
  EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 3u);

  bed.usb->calls.clear();
  // deletedOwn is cleared so that only this run's deletions, ids 1 and 3, are compared.
  bed.usb->deletedOwn.clear();
  EXPECT_EQ(bed.handler->zeroizeKey("S1", "so"), 0);
  EXPECT_EQ(bed.usb->calls, (std::vector<std::string>{"validateSOPassword", "deleteCredentialVelqor",
                                                      "deleteCredentialVelqor", "zeroizeKey"}));
  EXPECT_EQ(bed.usb->deletedOwn, (std::vector<Bytes>{idOf(1), idOf(3)}));
  EXPECT_TRUE(bed.handler->getKeyPairList("S1").empty());
}

}  // namespace
}  // namespace handler_test
