/*
 * Checks the token's fault list. Each test arms one or more faults through faults(), sends real
 * requests with the minimal client, and looks at how the reply and the exchange record change. The
 * Fixture gives every test a product 33 token on firmware 1.4.6 with an EC credential and an open
 * session, so sign() (command id 82) can carry a sealed payload from the start. The tests expect a
 * fault to hit once by default, a given number of times when counted, and with no limit for -1;
 * clear() ends an unlimited fault.
 */
#include <gtest/gtest.h>

#include "tests/emulator/test/MiniClient.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::MiniClient;
using testing::Reply;

// token is declared before client because client keeps a reference to it, and members are built in
// declaration order.
struct Fixture {
  Fixture() : token(makeProfile(33, "1.4.6", 1)), client(token, "client") {
    credential = token.createEcKey();
    EXPECT_EQ(client.challenge(), 0);
  }
  Reply sign() { return client.sign(credential, Bytes(32, 1)); }
  TokenEmulator token;
  MiniClient client;
  Bytes credential;
};

class EmulatorResponseCodeFault : public ::testing::TestWithParam<int32_t> {};

// The getDeviceInfo request has id 1, so a fault aimed at id 82 passes it by. The hit answer
// echoes 82 in claim 41 but carries no sealed payload in claim 10, and pending() drops to 0 after
// the one hit.
TEST_P(EmulatorResponseCodeFault, OnceHitsOnlyTheNextMatchingRequest) {
  Fixture f;
  f.token.faults().add(Fault::responseCode(GetParam(), 82));
  EXPECT_EQ(f.client.send("getDeviceInfo", 1).code, 0);  // another command is not hit
  Reply hit = f.sign();
  EXPECT_EQ(hit.code, GetParam());
  EXPECT_EQ(hit.header(41)->asInt32(), 82);
  EXPECT_EQ(hit.header(10), nullptr);
  EXPECT_EQ(f.sign().code, 0);
  EXPECT_EQ(f.token.faults().pending(), 0u);
}

TEST_P(EmulatorResponseCodeFault, AlwaysKeepsHitting) {
  Fixture f;
  f.token.faults().add(Fault::responseCode(GetParam(), 82, -1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.sign().code, GetParam());
  f.token.faults().clear();
  EXPECT_EQ(f.sign().code, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, EmulatorResponseCodeFault, ::testing::Values(66, 68, 69, 40, 242, 48, 49));

TEST(EmulatorFaults, ByCommandNameAndForTheChallenge) {
  Fixture f;
  // With no command id given, the fault is matched by commandName instead.
  Fault byName = Fault::responseCode(66, std::nullopt);
  byName.commandName = "challenge";
  f.token.faults().add(byName);
  EXPECT_EQ(f.client.challenge(), 66);
  EXPECT_FALSE(f.token.hasSession()) << "a refused challenge must not leave the old session";
  EXPECT_EQ(f.client.challenge(), 0);
}

TEST(EmulatorFaults, CountedFaultHitsThatManyTimes) {
  Fixture f;
  f.token.faults().add(Fault::responseCode(68, 82, 2));
  EXPECT_EQ(f.sign().code, 68);
  EXPECT_EQ(f.sign().code, 68);
  EXPECT_EQ(f.sign().code, 0);
}

TEST(EmulatorFaults, BadGcmTagBreaksOnlyTheAnswerPayload) {
  Fixture f;
  f.token.faults().add(Fault::once(FaultKind::BadGcmTag, 82));
  Reply r = f.sign();
  EXPECT_EQ(r.code, 0);
  ASSERT_NE(r.header(10), nullptr);
  EXPECT_FALSE(r.payloadOpened);
  EXPECT_TRUE(f.sign().payloadOpened);
}

TEST(EmulatorFaults, MissingAndWrongCommandId) {
  Fixture f;
  f.token.faults().add(Fault::once(FaultKind::MissingCommandId, 82));
  Reply missing = f.sign();
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.header(41), nullptr);
  EXPECT_EQ(missing.inPayload(41), nullptr);
  ASSERT_NE(missing.inPayload(182), nullptr);

  f.token.faults().add(Fault::once(FaultKind::WrongCommandId, 82));
  // For request 82 the test expects the wrong id 83; setting value, as below, chooses the id
  // instead.
  EXPECT_EQ(f.sign().inPayload(41)->asInt32(), 83);

  Fault chosen = Fault::once(FaultKind::WrongCommandId, 1);
  chosen.value = 7;
  f.token.faults().add(chosen);
  EXPECT_EQ(f.client.send("getDeviceInfo", 1).header(41)->asInt32(), 7);
}

TEST(EmulatorFaults, NonZeroStatusByte) {
  Fixture f;
  Fault status = Fault::once(FaultKind::StatusByte, 82);
  status.value = 3;
  f.token.faults().add(status);
  Reply r = f.sign();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(f.sign().status, 0);
}

TEST(EmulatorFaults, ChallengeKeyInClaim45Instead20) {
  Fixture f;
  // Id 2 is what challenge() sends on firmware 1.2 and above; without claim 20 in the answer, the
  // client gives up with -702.
  f.token.faults().add(Fault::once(FaultKind::ChallengeKeyInClaim45, 2));
  EXPECT_EQ(f.client.challenge(), -702);
  const ExchangeRecord last = *f.token.lastExchange();
  EXPECT_EQ(findClaim(last.answerHeaderClaims, 20), nullptr);
  ASSERT_NE(findClaim(last.answerHeaderClaims, 45), nullptr);
  EXPECT_EQ(findClaim(last.answerHeaderClaims, 45)->bytes.size(), 64u);
}

TEST(EmulatorFaults, NoAnswerGivesAnEmptyReply) {
  Fixture f;
  f.token.faults().add(Fault::once(FaultKind::NoAnswer, 82));
  // An empty answer leaves Reply at its default status 0xFF.
  EXPECT_EQ(f.sign().status, 0xFF);
  EXPECT_TRUE(f.token.lastExchange()->rawAnswer.empty());
}

}  // namespace
}  // namespace velqor::emulator
