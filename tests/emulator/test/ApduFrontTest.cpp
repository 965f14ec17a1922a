// The card's side of a token behind a PC/SC reader: wrapped claims messages, the serial queries and
// injected status words, as the host's APDUs reach it.
#include <gtest/gtest.h>

#include "tests/emulator/ApduFront.h"
#include "tests/emulator/TokenEmulator.h"

namespace velqor::emulator {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends SW1 and SW2 after the data, the order in which a card's response ends.
Bytes withStatus(Bytes data, uint8_t sw1, uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

// The handler records each (command, message) pair. It answers with the message reversed and then
// the command byte, so a test can tell that a reply really passed through it. Its serial is
// "5A3C0001".
class ApduFixture : public ::testing::Test {
 protected:
  ApduFront front{[this](uint8_t command, const Bytes& message) {
                    received.emplace_back(command, message);
                    Bytes reply(message.rbegin(), message.rend());
                    reply.push_back(command);
                    return reply;
                  },
                  "5A3C0001"};
  std::vector<std::pair<uint8_t, Bytes>> received;
  // The serial as ASCII followed by 9000, expected from both serial queries.
  const Bytes serialOk = withStatus({'5', 'A', '3', 'C', '0', '0', '0', '1'}, 0x90, 0x00);
};

TEST_F(ApduFixture, WrappedMessageIsAnsweredWithTheReplyAnd9000) {
  // The wrapped form is FF FF 00, the command, a zero byte, a two-byte big-endian length and then
  // the data. The reply comes back as the handler's bytes plus 90 00.
  EXPECT_EQ(ApduFront::wrap(0xD6, {1, 2, 3}), (Bytes{0xFF, 0xFF, 0x00, 0xD6, 0x00, 0x00, 0x03, 1, 2, 3}));
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD6, {1, 2, 3})), withStatus({3, 2, 1, 0xD6}, 0x90, 0x00));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (std::pair<uint8_t, Bytes>{0xD6, {1, 2, 3}}));
}

// kMaxData is 2044: seven header bytes plus 2044 give 2051, and the length bytes 07 FC encode
// 2044. The answer is the 2044 reversed bytes, the command byte and 90 00.
TEST_F(ApduFixture, LargestWrappedMessage) {
  Bytes data(apdu::kMaxData, 0x5A);
  Bytes apdu = ApduFront::wrap(0xD9, data);
  ASSERT_EQ(apdu.size(), 2051u);
  EXPECT_EQ(apdu[5], 0x07);
  EXPECT_EQ(apdu[6], 0xFC);
  Bytes answer = front.onApdu(apdu);
  ASSERT_EQ(answer.size(), 2044u + 1 + 2);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), (Bytes{0x90, 0x00}));
}

// A serial query can be wrapped command D5 with no data, or raw instruction A2 with or without the
// trailing Le byte. All three are answered by the front from its own serial.
TEST_F(ApduFixture, SerialQueries) {
  EXPECT_EQ(front.onApdu({0xFF, 0xFF, 0x00, 0xD5, 0x00, 0x00, 0x00}), serialOk) << "wrapped, no data";
  EXPECT_EQ(front.onApdu({0xFF, 0xFF, 0x00, 0xA2, 0x00}), serialOk) << "raw";
  EXPECT_EQ(front.onApdu({0xFF, 0xFF, 0x00, 0xA2}), serialOk) << "raw without Le";
  EXPECT_TRUE(received.empty()) << "the token's message layer is not asked";
}

// Each malformed or unknown APDU gets an ISO 7816 status word alone and no data: 6700 for a wrong
// length, 6E00 for the class, 6D00 for the instruction, 6B00 for P1, and 6A81 for a command the
// front does not know. The 2045-byte case is one byte past kMaxData.
TEST_F(ApduFixture, RefusedApdus) {
  struct Case {
    const char* what;
    Bytes apdu;
    Bytes answer;
  } cases[] = {
      {"too short", {0xFF, 0xFF, 0x00}, {0x67, 0x00}},
      {"other class", {0x00, 0xA4, 0x04, 0x00, 0x00}, {0x6E, 0x00}},
      {"other instruction", {0xFF, 0xCA, 0x00, 0x00, 0x00}, {0x6D, 0x00}},
      {"P1 not 0", {0xFF, 0xFF, 0x01, 0xD6, 0x00, 0x00, 0x00}, {0x6B, 0x00}},
      {"header without the length", {0xFF, 0xFF, 0x00, 0xD6, 0x00}, {0x67, 0x00}},
      {"length larger than the data", {0xFF, 0xFF, 0x00, 0xD6, 0x00, 0x00, 0x02, 0x01}, {0x67, 0x00}},
      {"length smaller than the data", {0xFF, 0xFF, 0x00, 0xD6, 0x00, 0x00, 0x01, 0x01, 0x02}, {0x67, 0x00}},
      {"byte 4 not 0", {0xFF, 0xFF, 0x00, 0xD6, 0x01, 0x00, 0x00}, {0x67, 0x00}},
      {"data beyond 2044 bytes", ApduFront::wrap(0xD6, Bytes(2045, 0)), {0x67, 0x00}},
      {"unknown command", ApduFront::wrap(0x42, {1}), {0x6A, 0x81}},
  };
  for (const Case& c : cases) EXPECT_EQ(front.onApdu(c.apdu), c.answer) << c.what;
  // None of the refused APDUs reached the handler.
  EXPECT_TRUE(received.empty());
}

// An injected fault is a status word, an optional command and a count. Here 6A82 hits only command
// D6, once, and leaves D9 untouched.
TEST_F(ApduFixture, InjectedStatusWords) {
  front.injectStatusWord({0x6A82, uint8_t{0xD6}, 1});
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD9, {7})), withStatus({7, 0xD9}, 0x90, 0x00)) << "other command";
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD6, {7})), (Bytes{0x6A, 0x82}));
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD6, {7})), withStatus({7, 0xD6}, 0x90, 0x00)) << "spent";

  // A count of -1 keeps firing, as the two repeats show. It matches raw A2 only, so wrapped serial
  // query D5 is still answered.
  front.injectStatusWord({0x6982, uint8_t{apdu::kSerialRaw}, -1});
  EXPECT_EQ(front.onApdu({0xFF, 0xFF, 0x00, 0xA2, 0x00}), (Bytes{0x69, 0x82}));
  EXPECT_EQ(front.onApdu({0xFF, 0xFF, 0x00, 0xA2, 0x00}), (Bytes{0x69, 0x82}));
  EXPECT_EQ(front.onApdu({0xFF, 0xFF, 0x00, 0xD5, 0x00, 0x00, 0x00}), serialOk);
  front.clearFaults();

  // With no command the fault matches every APDU, serial query or wrapped, until its two uses are
  // spent.
  front.injectStatusWord({0x6700, std::nullopt, 2});
  EXPECT_EQ(front.onApdu({0xFF, 0xFF, 0x00, 0xD5, 0x00, 0x00, 0x00}), (Bytes{0x67, 0x00}));
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD7, {})), (Bytes{0x67, 0x00}));
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD7, {})), withStatus({0xD7}, 0x90, 0x00));
}

// Here the handler forwards to the emulated token. D7 returns the firmware text, D1 a single zero
// byte, and D5 the profile's serial.
TEST(ApduFrontWithToken, VendorQueriesReachTheEmulatedToken) {
  TokenEmulator token(makeProfile(49, "1.5.0", 0));
  ApduFront front([&token](uint8_t command, const Bytes& message) { return token.handle(command, message); },
                  token.profile().serial);
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD7, {})), withStatus({'1', '.', '5', '.', '0'}, 0x90, 0x00));
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD1, {})), withStatus({0}, 0x90, 0x00));
  Bytes serial(token.profile().serial.begin(), token.profile().serial.end());
  EXPECT_EQ(front.onApdu(ApduFront::wrap(0xD5, {})), withStatus(serial, 0x90, 0x00));
}

}  // namespace
}  // namespace velqor::emulator
