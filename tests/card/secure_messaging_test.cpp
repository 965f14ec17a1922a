// Secure messaging byte forms: the worked example, the command forms and the answer checks. The
// answers are built with the virtual chip's own cryptography, not with the code under test.
#include <gtest/gtest.h>

#include "card/SecureMessaging.h"
#include "tests/card/ChipOnFakeReader.h"
#include "tests/emulator/chip/ChipCrypto.h"

namespace card_test {
namespace {

namespace chipcrypto = velqor::chip::crypto;

// The session keys of the PACE worked example, so the SELECT below can be checked against the
// example's bytes.
const Bytes kEnc = fromHex("F5F0E35C0D7161EE6724EE513A0D9A7F");
const Bytes kMac = fromHex("FE251C7858B356B24514B3BD5F4297D1");

TEST(SecureMessagingWorkedExample, SelectAndItsAnswer) {
  // Protecting raises the counter to 1 before the MAC; unprotecting the answer raises it to 2,
  // which the last check confirms.
  Bytes counter(16, 0);
  Bytes apdu;
  sm::Command select{0x0C, 0xA4, 0x04, 0x0C, fromHex("A0000002471001"), 0};
  ASSERT_EQ(sm::protectCommand(kEnc, kMac, counter, select, true, &apdu), 0);
  EXPECT_EQ(toHex(apdu), "0CA4040C1D871101752F676B09FAC86A87D632749A49C7CC8E08C18BA1FCE707BD9F00");
  Bytes answer = fromHex("990290008E08BEA7B381C494A0799000");
  // 2048 is the caller's room for answer data.
  sm::Answer result = sm::unprotectAnswer(kEnc, kMac, counter, answer.data(), answer.size(), 2048);
  EXPECT_EQ(result.result, 0);
  EXPECT_TRUE(result.data.empty());
  EXPECT_EQ(counter.back(), 2);
}

// Only the last byte is set, which covers the counter values 1 and 2 these tests use.
Bytes counterAt(uint8_t value) {
  Bytes counter(16, 0);
  counter.back() = value;
  return counter;
}

// A protected answer as a chip makes it, for the counter value of the answer.
struct AnswerParts {
  Bytes data;
  uint16_t status = 0x9000;
  // Clearing withStatus or withMac leaves that object out; wrongMac flips one bit of a correct
  // MAC.
  bool withStatus = true;
  bool withMac = true;
  bool wrongMac = false;
  bool unpadded = false;  // the data go in as one raw block, without padding
};

Bytes chipAnswer(const Bytes& counter, const AnswerParts& parts) {
  Bytes body;
  if (!parts.data.empty()) {
    // Padded data grow to the next full block: 20 bytes become 32.
    Bytes plain = parts.unpadded ? parts.data : chipcrypto::pad(parts.data);
    // The IV is the counter encrypted under kEnc, so an answer built for counter 2 decrypts only
    // at counter 2.
    Bytes cipher = chipcrypto::aesCbcEncrypt(kEnc, chipcrypto::aesBlock(kEnc, counter), plain);
    body.push_back(0x87);
    // The length counts the 01 padding indicator too: 32 bytes of ciphertext give 87 21 01.
    Bytes length = sm::berLength(cipher.size() + 1);
    body.insert(body.end(), length.begin(), length.end());
    body.push_back(0x01);
    body.insert(body.end(), cipher.begin(), cipher.end());
  }
  if (parts.withStatus) {
    body.insert(body.end(), {0x99, 0x02, static_cast<uint8_t>(parts.status >> 8), static_cast<uint8_t>(parts.status)});
  }
  if (parts.withMac) {
    // The MAC is AES-CMAC over the padded counter followed by every object so far, cut to 8 bytes.
    Bytes input = counter;
    input.insert(input.end(), body.begin(), body.end());
    Bytes mac = chipcrypto::aesCmac(kMac, chipcrypto::pad(input));
    mac.resize(8);
    if (parts.wrongMac) mac[0] ^= 1;
    body.insert(body.end(), {0x8E, 0x08});
    body.insert(body.end(), mac.begin(), mac.end());
  }
  body.insert(body.end(), {0x90, 0x00});
  return body;
}

struct AnswerCase {
  const char* name;
  Bytes answer;  // empty: built from parts
  AnswerParts parts;
  // Room the caller gives for data; the case with 5 expects the data cut to it.
  size_t answerMax;
  int result;
  bool dropChannel;
  const char* line;    // part of the error line; "" for none
  Bytes data;
  bool counterRises;
};

TEST(SecureMessagingAnswers, Table) {
  const Bytes twenty = fromHex("000102030405060708090A0B0C0D0E0F10111213");
  const Bytes rawBlock = fromHex("AB000000000000000000000000000000");
  // Failures expect -108; raw or too-short answers leave the counter at 1, while protected answers
  // that fail their checks still raise it to 2.
  const std::vector<AnswerCase> cases = {
      {"data", {}, {twenty}, 2048, 0, false, "", twenty, true},
      {"no data", {}, {}, 2048, 0, false, "", {}, true},
      {"data cut to the caller's room", {}, {twenty}, 5, 0, false, "", Bytes(twenty.begin(), twenty.begin() + 5), true},
      {"trailing zeros kept without 80", {}, {rawBlock, 0x9000, true, true, false, true}, 2048, 0, false, "", rawBlock,
       true},
      {"status object not 90 00", {}, {{}, 0x6A82}, 2048, -108, false, "CCID secure: command failed : ", {}, true},
      {"two status bytes 90 00", fromHex("9000"), {}, 2048, -108, true, "CCID secure: raw error response : 9000", {},
       false},
      {"plain 69 88", fromHex("6988"), {}, 2048, -108, true, "raw error response : 6988", {}, false},
      {"longer answer starting 69", fromHex("6900AABB"), {}, 2048, -108, true, "raw error response : 6900AABB", {},
       false},
      {"longer answer starting 6A", fromHex("6A8290"), {}, 2048, -108, true, "raw error response", {}, false},
      {"one byte", fromHex("90"), {}, 2048, -108, true, "shorter than a status word", {}, false},
      {"nothing", Bytes{}, {}, 2048, -108, true, "shorter than a status word", {}, false},
      {"no status object", {}, {twenty, 0x9000, false}, 2048, -108, true, "without status object", {}, true},
      {"no MAC", {}, {twenty, 0x9000, true, false}, 2048, -108, true, "without MAC", {}, true},
      {"wrong MAC", {}, {twenty, 0x9000, true, true, true}, 2048, -108, true, "answer MAC mismatch", {}, true},
      {"wrong MAC on a failed status", {}, {{}, 0x6A82, true, true, true}, 2048, -108, true, "MAC mismatch", {}, true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes counter = counterAt(1);  // the command went out with counter 1
    Bytes answer = c.answer;
    // The empty answer of the "nothing" case is meant literally, so that case is kept out of
    // building by name.
    const bool built = answer.empty() && std::string(c.name) != "nothing";
    // Built for counter 2, the value the check reaches after incrementing the command's 1.
    if (built) answer = chipAnswer(counterAt(2), c.parts);
    sm::Answer result = sm::unprotectAnswer(kEnc, kMac, counter, answer.data(), answer.size(), c.answerMax);
    EXPECT_EQ(result.result, c.result);
    EXPECT_EQ(result.dropChannel, c.dropChannel);
    // An empty line is found at position 0 in any text, so the next check makes sure none was
    // written.
    EXPECT_NE(result.errorLine.find(c.line), std::string::npos) << result.errorLine;
    if (std::string(c.line).empty()) {
      EXPECT_TRUE(result.errorLine.empty());
    }
    EXPECT_EQ(result.data, c.data);
    EXPECT_EQ(counter, counterAt(c.counterRises ? 2 : 1));
  }
}

struct FormCase {
  const char* name;
  size_t dataLength;
  uint16_t le;
  bool largeBlocks;
  Bytes prefix;     // the APDU's first bytes after the header
  Bytes suffix;     // its last bytes
  size_t objectAt;  // where the first data object starts
  Bytes objectHead;
};

TEST(SecureMessagingCommands, Forms) {
  // Lc follows from padding to 16: 16 data bytes pad to 32, and 87 21 01 with 32 bytes plus the
  // 10-byte MAC object give 2D; 900 pad to 912, length 913 (82 03 91), extended Lc 039F.
  const std::vector<FormCase> cases = {
      {"no data, no Le: only the MAC", 0, 0, true, {0x0A}, {0x00}, 5, {0x8E, 0x08}},
      {"16 data bytes: 32 of ciphertext", 16, 0, true, {0x2D}, {0x00}, 5, {0x87, 0x21, 0x01}},
      {"112 bytes of ciphertext: one length byte", 100, 0, true, {0x7D}, {0x00}, 5, {0x87, 0x71, 0x01}},
      {"128 bytes of ciphertext: long form", 120, 0, true, {0x8E}, {0x00}, 5, {0x87, 0x81, 0x81, 0x01}},
      {"Le 200: short form", 0, 200, true, {0x0E}, {0x00}, 5, {0x97, 0x02, 0x00, 0xC8}},
      {"Le 201: extended form", 0, 201, true, {0x00, 0x00, 0x0E}, {0x00, 0x00}, 7, {0x97, 0x02, 0x00, 0xC9}},
      {"Le 201 with small blocks", 0, 201, false, {0x00, 0x00, 0x0E}, {0x00, 0x80}, 7, {0x97, 0x02, 0x00, 0xC9}},
      {"small blocks: Le byte 80", 0, 128, false, {0x0E}, {0x80}, 5, {0x97, 0x02, 0x00, 0x80}},
      {"900 data bytes: extended", 900, 0, true, {0x00, 0x03, 0x9F}, {0x00, 0x00}, 7, {0x87, 0x82, 0x03, 0x91, 0x01}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes counter(16, 0);
    Bytes apdu;
    sm::Command command{0x0C, 0xD6, 0x01, 0x02, Bytes(c.dataLength, 0x5A), c.le};
    ASSERT_EQ(sm::protectCommand(kEnc, kMac, counter, command, c.largeBlocks, &apdu), 0);
    // Protecting raises the counter from 0 to 1, and the MAC is taken over that value.
    EXPECT_EQ(counter, counterAt(1));
    ASSERT_GT(apdu.size(), c.objectAt + c.objectHead.size());
    EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 4), fromHex("0CD60102"));
    EXPECT_EQ(Bytes(apdu.begin() + 4, apdu.begin() + 4 + c.prefix.size()), c.prefix);
    EXPECT_EQ(Bytes(apdu.end() - c.suffix.size(), apdu.end()), c.suffix);
    EXPECT_EQ(Bytes(apdu.begin() + c.objectAt, apdu.begin() + c.objectAt + c.objectHead.size()), c.objectHead);

    // The MAC covers the counter, the padded header and the 87 and 97 objects.
    const size_t bodyEnd = apdu.size() - c.suffix.size();
    // The MAC object, 8E 08 and eight bytes, is the last 10 bytes before the Le bytes.
    const size_t macAt = bodyEnd - 10;
    ASSERT_EQ(apdu[macAt], 0x8E);
    Bytes input = counterAt(1);
    // The header CLA INS P1 P2, padded to one block with 80 and zeros.
    input.insert(input.end(), {0x0C, 0xD6, 0x01, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Then every object from the first one up to the MAC object.
    input.insert(input.end(), apdu.begin() + c.objectAt, apdu.begin() + macAt);
    Bytes mac = chipcrypto::aesCmac(kMac, chipcrypto::pad(input));
    // The first 8 bytes of the CMAC make the MAC.
    EXPECT_EQ(Bytes(apdu.begin() + macAt + 2, apdu.begin() + macAt + 10), Bytes(mac.begin(), mac.begin() + 8));
  }
}

TEST(SecureMessagingCommands, TooLongIsRefusedUnbuilt) {
  Bytes counter(16, 0);
  Bytes apdu;
  // 2020 data bytes are refused with -103, before any byte is written or the counter moves.
  EXPECT_EQ(sm::protectCommand(kEnc, kMac, counter, sm::Command{0x0C, 0xD6, 0, 0, Bytes(2020, 1), 0}, true, &apdu),
            -103);
  EXPECT_TRUE(apdu.empty());
  EXPECT_EQ(counter, Bytes(16, 0));
}

TEST(SecureMessagingCommands, WithoutKeysNothingIsEncrypted) {
  Bytes counter(16, 0);
  Bytes apdu;
  // A 15-byte encryption key is refused with -1.
  EXPECT_EQ(sm::protectCommand(Bytes(15, 1), kMac, counter, sm::Command{0x0C, 0xD6, 0, 0, Bytes(4, 1), 0}, true,
                               &apdu),
            -1);
}

TEST(SecureMessagingCounter, CarriesAndWraps) {
  // The counter is big-endian: FF in the last byte carries into the byte before it.
  Bytes counter = fromHex("000000000000000000000000000000FF");
  sm::incrementCounter(counter);
  EXPECT_EQ(toHex(counter), "00000000000000000000000000000100");
  Bytes full(16, 0xFF);
  // All FF wraps to all zeros rather than failing.
  sm::incrementCounter(full);
  EXPECT_EQ(full, Bytes(16, 0));
}

}  // namespace
}  // namespace card_test
