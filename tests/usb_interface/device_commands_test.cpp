// Device-level commands: device information, password claims, data block 0, fingerprint sensor.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/usb_interface/ScriptedToken.h"

namespace usb_test {
namespace {

// A complete device-information answer carried in header claims; only the model text in claim 23
// varies between tests.
Answer deviceInfoAnswer(const std::string& model) {
  Answer answer;
  answer.header = {Claim::text(42, "PRJ-7"),        Claim::text(25, "My token"), Claim::text(23, model),
                   Claim::text(22, "Brelvane"),     Claim::text(84, "1.4.6"),    Claim::raw(21, {0x0A, 0xBC, 0x01}),
                   Claim::u32(57, 2),               Claim::u32(65, 1),           Claim::u32(66, 1),
                   Claim::u32(103, 10),             Claim::u32(104, 7),          Claim::u32(147, 147),
                   Claim::u32(215, 215),            Claim::u32(218, 4)};
  return answer;
}

// Claim 21's three bytes come out as upper-case hex text, 0ABC01. The failure count returns claim
// 57's value, 2, from the kept record.
TEST(DeviceInfo, FillsTheRecordFromTheHeaderClaims) {
  Bench bench;
  bench.token().answerAlways(deviceInfoAnswer("VKS-0X"));
  DeviceInfo* info = bench.device().getDeviceInfo(bench.serial());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->projectId, "PRJ-7");
  EXPECT_EQ(info->tokenName, "My token");
  EXPECT_EQ(info->manufacturer, "Brelvane");
  EXPECT_EQ(info->firmwareVersion, "1.4.6");
  EXPECT_EQ(info->identityKeyId, "0ABC01");
  EXPECT_EQ(info->userPasswordRetries, 2u);
  EXPECT_EQ(info->singleSignOn, 1u);
  EXPECT_EQ(info->singleSignOnActive, 1u);
  EXPECT_EQ(info->fingerprintCapacity, 10u);
  EXPECT_EQ(info->fingerprintSlotsFree, 7u);
  EXPECT_EQ(info->info147, 147u);
  EXPECT_EQ(info->info215, 215u);
  EXPECT_EQ(info->info218, 4u);
  EXPECT_EQ(info->modelFlag, 1u);
  EXPECT_EQ(bench.device().getDevicePasswordFailureCount(bench.serial(), false), 2);
}

TEST(DeviceInfo, ModelFlagNeedsAFifthCharacterZero) {
  // The flag is 1 only when the model has at least five characters and the fifth is '0'. VK-10 and
  // ABCD0EF give 1; VK-11, the four-character VK10 and the empty text give 0.
  const std::pair<std::string, uint32_t> cases[] = {{"VK-10", 1}, {"VK-11", 0}, {"VK10", 0}, {"ABCD0EF", 1}, {"", 0}};
  // One bench serves every case, so each answer must recompute the flag rather than keep the
  // previous one.
  Bench bench;
  for (const auto& [model, flag] : cases) {
    bench.token().answerAlways(deviceInfoAnswer(model));
    DeviceInfo* info = bench.device().getDeviceInfo(bench.serial());
    ASSERT_NE(info, nullptr) << model;
    EXPECT_EQ(info->modelFlag, flag) << model;
  }
}

// Without claim 42 the call returns null and also drops the record kept earlier, so lastDeviceInfo
// is null and the failure count falls back to -701.
TEST(DeviceInfo, WithoutProjectIdIsNullAndNothingIsKept) {
  Bench bench;
  bench.token().answerAlways(deviceInfoAnswer("VK-10"));
  ASSERT_NE(bench.device().getDeviceInfo(bench.serial()), nullptr);
  Answer answer = deviceInfoAnswer("VK-10");
  answer.header.erase(answer.header.begin());  // claim 42
  bench.token().answerAlways(answer);
  EXPECT_EQ(bench.device().getDeviceInfo(bench.serial()), nullptr);
  EXPECT_EQ(bench.device().lastDeviceInfo(), nullptr);
  EXPECT_EQ(bench.device().getDevicePasswordFailureCount(bench.serial(), false), -701);
}

// Claim 84 sent as bytes instead of text leaves the firmware version empty, while the record is
// still returned.
TEST(DeviceInfo, FirmwareSentAsBytesGivesAnEmptyText) {
  Bench bench;
  Answer answer = deviceInfoAnswer("VK-10");
  for (Claim& claim : answer.header) {
    if (claim.tag == 84) claim = Claim::raw(84, {'1', '.', '4'});
  }
  bench.token().answerAlways(answer);
  DeviceInfo* info = bench.device().getDeviceInfo(bench.serial());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->firmwareVersion, "");
}

TEST(DeviceInfo, AFailedCommandPassesNoRecord) {
  Bench bench;
  Answer refused;
  refused.responseCode = 99;
  bench.token().answerAlways(refused);
  EXPECT_EQ(bench.device().getDeviceInfo(bench.serial()), nullptr);
}

// Commands without payload claims travel in the clear and never start a session challenge.
TEST(PlainCommands, NeedNoSession) {
  // Exactly three recorded requests shows that no challenge was inserted ahead of any of them.
  Bench bench(Profile{"VK1", 33, "1.4.6", 1}, /*withSession=*/false);
  Answer answer = deviceInfoAnswer("VK-10");
  answer.payload = {Claim::u32(105, 3), Claim::u32(125, 1), Claim::raw(126, filled(16, 1))};
  bench.token().answerAlways(answer);
  int remaining = 0;
  EXPECT_NE(bench.device().getDeviceInfo(bench.serial()), nullptr);
  // The answer's payload is encrypted under a key the interface does not hold, so only the
  // request side matters here.
  bench.device().continueEnroll(bench.serial(), &remaining);
  unsigned char* list = nullptr;
  int count = 0;
  bench.device().getFingerList(bench.serial(), &list, &count);
  delete[] list;
  ASSERT_EQ(bench.token().requests().size(), 3u);
  for (const Request& request : bench.token().requests()) {
    EXPECT_NE(request.commandName, "challenge");
    EXPECT_FALSE(request.encrypted) << request.commandName;
  }
}

// With an empty password only claim 63, the finger name, is sent. With a password, claim 28 is 1
// and claim 30 is the password's SHA-256. The second request carries command id 5.
TEST(PasswordClaims, BeginEnrollSendsThemOnlyWithAPassword) {
  Bench bench;
  Answer answer;
  answer.payload = {Claim::u32(105, 4), Claim::raw(64, filled(16, 0x30))};
  bench.token().answerAlways(answer);
  unsigned char* fingerId = nullptr;
  int length = 0;
  int remaining = 0;
  ASSERT_EQ(bench.device().beginEnroll(bench.serial(), "", "thumb", &fingerId, &length, &remaining), 0);
  EXPECT_EQ(remaining, 4);
  ASSERT_EQ(length, 16);
  EXPECT_EQ(Bytes(fingerId, fingerId + length), filled(16, 0x30));
  delete[] fingerId;
  ASSERT_EQ(bench.device().beginEnroll(bench.serial(), "pin-1", "thumb", &fingerId, &length, &remaining), 0);
  delete[] fingerId;
  const auto& requests = bench.token().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].payloadTags(), (std::vector<uint16_t>{63}));
  EXPECT_EQ(requests[0].inPayload(63)->asText(), "thumb");
  EXPECT_EQ(requests[1].payloadTags(), (std::vector<uint16_t>{63, 28, 30}));
  EXPECT_EQ(requests[1].inPayload(28)->value, 1u);
  EXPECT_EQ(requests[1].inPayload(30)->bytes, sha256("pin-1"));
  EXPECT_EQ(requests[1].commandId(), 5);
}

// validateTokenPassword travels as command scan with claim 41 in the payload, and flag 140 carries
// the 1 passed in.
TEST(PasswordClaims, ScanCarriesTheFlagAndTheCommandIdTwice) {
  Bench bench;
  bench.token().answerAlways(Answer());
  ASSERT_EQ(bench.device().validateTokenPassword(bench.serial(), "pin", 1), 0);
  const Request& request = bench.token().requests().at(0);
  EXPECT_EQ(request.commandName, "scan");
  EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{41, 140, 28, 30}));
  EXPECT_EQ(request.inPayload(140)->value, 1u);
}

// One case: a label for failure output, the payload claims the token answers with, and the
// interface call to run.
struct MissingClaimCase {
  const char* name;
  std::vector<Claim> payload;
  std::function<int(Bench&)> call;
};

TEST(MissingAnswerClaims, GiveMinus701) {
  const MissingClaimCase cases[] = {
      {"beginEnroll-no-remaining", {Claim::raw(64, filled(16, 0))},
       [](Bench& b) { unsigned char* id = nullptr; int l = 0, r = 0; return b.device().beginEnroll(b.serial(), "", "f", &id, &l, &r); }},
      {"beginEnroll-no-finger-id", {Claim::u32(105, 1)},
       [](Bench& b) { unsigned char* id = nullptr; int l = 0, r = 0; return b.device().beginEnroll(b.serial(), "", "f", &id, &l, &r); }},
      {"continueEnroll", {}, [](Bench& b) { int r = 0; return b.device().continueEnroll(b.serial(), &r); }},
      {"getFingerList-no-count", {Claim::raw(126, filled(16, 0))},
       [](Bench& b) { unsigned char* l = nullptr; int c = 0; return b.device().getFingerList(b.serial(), &l, &c); }},
      {"getFingerList-no-list", {Claim::u32(125, 1)},
       [](Bench& b) { unsigned char* l = nullptr; int c = 0; return b.device().getFingerList(b.serial(), &l, &c); }},
      // The caller reads count x 16 bytes: a list that holds fewer (or not a whole number of ids)
      // is refused instead of handed out.
      {"getFingerList-count-beyond-list", {Claim::u32(125, 3), Claim::raw(126, filled(16, 0))},
       [](Bench& b) { unsigned char* l = nullptr; int c = 0; return b.device().getFingerList(b.serial(), &l, &c); }},
      {"getFingerList-partial-id", {Claim::u32(125, 1), Claim::raw(126, filled(15, 0))},
       [](Bench& b) { unsigned char* l = nullptr; int c = 0; return b.device().getFingerList(b.serial(), &l, &c); }},
      {"getFingerList-list-not-bytes", {Claim::u32(125, 1), Claim::u32(126, 16)},
       [](Bench& b) { unsigned char* l = nullptr; int c = 0; return b.device().getFingerList(b.serial(), &l, &c); }},
      {"getFingerList-negative-count", {Claim::u32(125, 0x80000000u), Claim::raw(126, filled(16, 0))},
       [](Bench& b) { unsigned char* l = nullptr; int c = 0; return b.device().getFingerList(b.serial(), &l, &c); }},
      {"getFingerInfo", {}, [](Bench& b) { unsigned char id[16] = {}; char* n = nullptr; return b.device().getFingerInfo(b.serial(), id, 16, &n); }},
      {"getDataBlock", {}, [](Bench& b) { unsigned char buf[8]; int l = 8; return b.device().getDataBlock(b.serial(), buf, &l, ""); }},
  };
  // A fresh Bench per case keeps one case's requests and kept state out of the next.
  for (const auto& c : cases) {
    Bench bench;
    Answer answer;
    answer.payload = c.payload;
    answer.payload.push_back(Claim::u32(999, 0));  // keeps the payload non-empty
    bench.token().answerAlways(answer);
    EXPECT_EQ(c.call(bench), -701) << c.name;
  }
}

// The name comes back in a buffer the test frees with delete[]. setFingerInfo then sends the id as
// claim 64 and the name as claim 63.
TEST(FingerInfo, NameComesBackZeroTerminated) {
  Bench bench;
  Answer answer;
  answer.payload = {Claim::text(63, "left index")};
  bench.token().answerAlways(answer);
  unsigned char id[16] = {1};
  char* name = nullptr;
  ASSERT_EQ(bench.device().getFingerInfo(bench.serial(), id, 16, &name), 0);
  EXPECT_STREQ(name, "left index");
  delete[] name;
  ASSERT_EQ(bench.device().setFingerInfo(bench.serial(), id, 16, "right"), 0);
  EXPECT_EQ(bench.token().requests().back().payloadTags(), (std::vector<uint16_t>{64, 63}));
}

// 40 block bytes cannot fit the 32-byte buffer, so the call gives -701 and leaves the length and
// every buffer byte as they were. The 40-byte buffer receives everything. That read sends header
// claim 41 as UInt32 and payload claims 193, 28 and 30.
TEST(DataBlock, ABlockLongerThanTheBufferIsRefusedAndTheBufferUntouched) {
  Bench bench;
  Answer answer;
  answer.payload = {Claim::raw(194, filled(40, 1))};
  bench.token().answerAlways(answer);
  unsigned char small[32];
  std::memset(small, 0xEE, sizeof(small));
  int length = 32;
  EXPECT_EQ(bench.device().getDataBlock(bench.serial(), small, &length, ""), -701);
  EXPECT_EQ(length, 32);
  for (unsigned char byte : small) EXPECT_EQ(byte, 0xEE);
  unsigned char exact[40];
  length = 40;
  EXPECT_EQ(bench.device().getDataBlock(bench.serial(), exact, &length, "pin"), 0);
  EXPECT_EQ(length, 40);
  EXPECT_EQ(Bytes(exact, exact + 40), filled(40, 1));
  const Request& read = bench.token().requests().back();
  EXPECT_EQ(read.inHeader(41)->type, static_cast<uint32_t>(kClaimUInt32));
  EXPECT_EQ(read.payloadTags(), (std::vector<uint16_t>{193, 28, 30}));
}

// On firmware 1.2.0, setDataBlock still goes with command byte D6 while getDeviceInfo goes with
// 90.
TEST(DataBlock, UsesCommandByteD6EvenOnLegacyFirmware) {
  Bench bench(Profile{"OLD", 33, "1.2.0", 1});
  Answer answer = deviceInfoAnswer("VK-10");
  answer.payload = {Claim::raw(194, filled(4, 1))};
  bench.token().answerAlways(answer);
  unsigned char block[4] = {1, 2, 3, 4};
  ASSERT_EQ(bench.device().setDataBlock(bench.serial(), block, 4, ""), 0);
  ASSERT_NE(bench.device().getDeviceInfo(bench.serial()), nullptr);
  const auto& requests = bench.token().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].hidCommand, 0xD6u);
  EXPECT_EQ(requests[0].payloadTags(), (std::vector<uint16_t>{193, 194}));
  EXPECT_EQ(requests[1].hidCommand, 0x90u);
}

// Response code 77 is returned unchanged by both calls.
TEST(EngineCodes, PassUpUnchanged) {
  Bench bench;
  Answer refused;
  refused.responseCode = 77;
  bench.token().answerAlways(refused);
  EXPECT_EQ(bench.device().setSingleSignOn(bench.serial(), 1), 77);
  EXPECT_EQ(bench.device().deleteAllFinger(bench.serial(), "pin"), 77);
}

}  // namespace
}  // namespace usb_test

namespace usb_test {
namespace {

// Enumeration with device information copies the token's name, model and firmware into its record.
TEST(Enumeration, Type0ReadsTheDeviceInformationOfEachNewToken) {
  // Claim 84 is changed to 2.1.0 so the record's firmware text can be told apart from the
  // profile's 1.4.6, which the version query returns. The last request recorded is getDeviceInfo.
  Bench bench(Profile{"VK1", 33, "1.4.6", 1}, /*withSession=*/false);
  Answer answer = deviceInfoAnswer("VK-10");
  for (Claim& claim : answer.header) {
    if (claim.tag == 84) claim = Claim::text(84, "2.1.0");
  }
  bench.token().answerAlways(answer);
  std::vector<DeviceRecord> records = bench.device().initDevices(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].tokenName, "My token");
  EXPECT_EQ(records[0].model, "VK-10");
  EXPECT_EQ(records[0].manufacturer, "Brelvane");
  EXPECT_EQ(records[0].firmwareText, "2.1.0");
  EXPECT_EQ(records[0].deviceInfo147, 147u);
  EXPECT_EQ(records[0].deviceInfo215Copy, 215u);
  EXPECT_EQ(bench.token().requests().back().commandName, "getDeviceInfo");
}

}  // namespace
}  // namespace usb_test
