// The request engine: signing rule, message prefix and pad byte, status byte, claim 41 checks and
// the answers that ask for a repeat, over a loopback transport.
#include <gtest/gtest.h>

#include "tests/transport_protocol/ProtocolFixture.h"

namespace {

using namespace protocol_test;
using Bytes = std::vector<uint8_t>;

// Fills only the fields the rules read, with firmwareVersion derived by firmwareNumber as a real
// record would have it.
DeviceRecord recordOf(uint32_t productId, const std::string& firmware) {
  DeviceRecord record;
  record.productId = productId;
  record.firmwareText = firmware;
  record.firmwareVersion = DeviceInterface::firmwareNumber(firmware);
  return record;
}

// "1.1.0" and "1.10.0" on product 33 expect different answers although firmwareNumber reads both
// as 1.1, so the rule does not rest on that number alone. Product 49 stops signing at 1.4.6 and
// product 33 at 1.5.0, while products 34 and 48 sign at the versions tried.
TEST(SigningRule, FollowsFirmwareAndProduct) {
  struct Case {
    uint32_t product;
    const char* firmware;
    bool signs;
  } cases[] = {{33, "1.4.5", true},  {49, "1.4.5", true},  {33, "1.4.6", true},  {49, "1.4.6", false},
               {33, "1.5.0", false}, {48, "1.4.9", true},  {33, "1.10.0", false}, {49, "1.0.0", true},
               {33, "1.1.0", true},  {49, "1.4.7", false}, {34, "1.4.7", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceInterface::requiresSignedRequests(recordOf(c.product, c.firmware)), c.signs)
        << c.product << " " << c.firmware;
  }
}

// Reads the leading decimal the way atof does. "1.4.6" stops at the second dot, giving 1.4, and
// "1.10.0" gives 1.1. Leading spaces and a sign are accepted, and a leading letter gives 0.
TEST(FirmwareNumber, ReadsTheLeadingNumber) {
  EXPECT_DOUBLE_EQ(DeviceInterface::firmwareNumber("1.4.6"), 1.4);
  EXPECT_DOUBLE_EQ(DeviceInterface::firmwareNumber("1.10.0"), 1.1);
  EXPECT_DOUBLE_EQ(DeviceInterface::firmwareNumber(" 1.2abc"), 1.2);
  EXPECT_DOUBLE_EQ(DeviceInterface::firmwareNumber("-1.5"), -1.5);
  EXPECT_DOUBLE_EQ(DeviceInterface::firmwareNumber("x1.5"), 0.0);
  // Out of range counts as unreadable (atof's result would be undefined).
  EXPECT_DOUBLE_EQ(DeviceInterface::firmwareNumber(std::string(400, '9') + ".1"), 0.0);
  // Below 1.3 the HID command is 0x90, and from 1.3 it is 0xD6. "1.10.0" reads as 1.1, so it gets
  // 0x90.
  EXPECT_EQ(DeviceInterface::hidCommandFor(recordOf(33, "1.2.9")), 0x90u);
  EXPECT_EQ(DeviceInterface::hidCommandFor(recordOf(33, "1.3.0")), 0xD6u);
  EXPECT_EQ(DeviceInterface::hidCommandFor(recordOf(33, "1.10.0")), 0x90u);
}

// A token answering every claims message with one canned answer.
struct ScriptedToken {
  // The endpoint answers the version and byte-order queries itself, so initDevices can build the
  // record. Every other message is stored in `messages` and answered with the canned `answer`.
  explicit ScriptedToken(uint32_t productId, const std::string& firmware, uint8_t byteOrder = 1) {
    LoopbackTransport::Endpoint endpoint;
    endpoint.serial = "SCRIPTED1";
    endpoint.vendorId = kMakerVendorId;
    endpoint.productId = productId;
    endpoint.interfaceNumber = interfaceNumberFor(productId);
    // The lambda captures `this`, so the bench must stay where it was built for as long as the
    // transport can call it.
    endpoint.exchange = [this, firmware, byteOrder](uint32_t command, const Bytes& message, Bytes& reply) {
      if (command == hid_commands::kVersion) {
        reply.assign(firmware.begin(), firmware.end());
      } else if (command == hid_commands::kByteOrder) {
        reply = {byteOrder};
      } else {
        messages.push_back(message);
        reply = answer;
      }
      return 0;
    };
    // Attached before the DeviceInterface is made, so initDevices finds the endpoint. If it did
    // not, `record` would be null, which tests check first.
    transport.attach(endpoint);
    const ClientIdentity& id = ProtocolEnvironment::instance().library().identity;
    device = std::make_unique<DeviceInterface>(id.issuer, id.keyData, id.password, transport);
    device->initDevices(2);
    record = device->findDevice("SCRIPTED1");
  }

  // An answer is one status byte followed by an encoded little-endian token holding the given
  // claims.
  void answerWith(uint8_t status, const emu::ClaimList& claims) {
    emu::WireToken wire;
    wire.byteOrder = 1;
    wire.claims = claims;
    answer = {status};
    Bytes token = emu::encodeToken(wire);
    answer.insert(answer.end(), token.begin(), token.end());
  }

  LoopbackTransport transport;
  std::unique_ptr<DeviceInterface> device;
  std::shared_ptr<DeviceRecord> record;
  std::vector<Bytes> messages;
  Bytes answer;
};

// Builds the same unsigned probe that sendProbe sends, with an optional filler claim 99 of
// fillerBytes bytes, and returns its length. Tests use it to hit exact token lengths.
size_t bareTokenLength(const DeviceRecord& record, size_t fillerBytes) {
  Token token(ProtocolEnvironment::instance().library().identity.issuer.c_str(), "probe", record.serial.c_str(), 1);
  Bytes filler(fillerBytes, 0xAB);
  if (fillerBytes) token.addBytes(token.headerClaims(), 99, filler.data(), static_cast<uint16_t>(filler.size()));
  Bytes out(2048);
  size_t length = 0;
  EXPECT_EQ(token.build(out.data(), &length, out.size(), false), 0);
  return length;
}

// The device's issuer here is the library issuer, so the token matches the one bareTokenLength
// measured. The real HID command for the record is used.
int sendProbe(ScriptedToken& bench, size_t fillerBytes, int32_t commandId = 0) {
  Token token(bench.device->issuer().c_str(), "probe", bench.record->serial.c_str(), 1);
  Bytes filler(fillerBytes, 0xAB);
  if (fillerBytes) token.addBytes(token.headerClaims(), 99, filler.data(), static_cast<uint16_t>(filler.size()));
  return bench.device->sendRequest(*bench.record, token, commandId, bench.device->getHidCommand(bench.record->serial));
}

TEST(MessageLayer, PadByteOnlyForCardFamilyAtAReportBoundary) {
  for (uint32_t product : {33u, 49u}) {
    ScriptedToken bench(product, "1.5.0");
    ASSERT_TRUE(bench.record);
    bench.answerWith(0, {emu::Claim::int32(13, 0)});
    size_t base = bareTokenLength(*bench.record, 1);  // length with a 6-byte filler claim
    // Token lengths 175 (175 + 17 = 192), 174 and 239 (239 + 17 = 256).
    for (size_t target : {size_t{175}, size_t{174}, size_t{239}}) {
      ASSERT_GE(target, base);
      // Each extra filler byte adds one token byte. For example, base 150 and target 175 give a
      // filler of 26. The next assertion confirms that the length encoding did not grow.
      size_t filler = 1 + (target - base);
      ASSERT_EQ(bareTokenLength(*bench.record, filler), target);
      bench.messages.clear();
      EXPECT_EQ(sendProbe(bench, filler), 0);
      ASSERT_EQ(bench.messages.size(), 1u);
      // 175 + 17 = 192 and 239 + 17 = 256 are multiples of 64, while 174 + 17 = 191 is not. Only
      // products 49 and above then get one zero pad byte.
      bool boundary = (target + 17) % 64 == 0;
      size_t expected = target + (product >= 49 && boundary ? 1 : 0);
      EXPECT_EQ(bench.messages[0].size(), expected) << "product " << product << " length " << target;
      if (expected > target) {
        EXPECT_EQ(bench.messages[0].back(), 0);
      }
    }
  }
}

// Firmware 1.2.0 is below 1.3, so command 0x90 is used and the token is preceded by a 0x40 byte.
TEST(MessageLayer, LegacyCommandBytePrefixesTheToken) {
  ScriptedToken bench(33, "1.2.0");
  ASSERT_TRUE(bench.record);
  EXPECT_EQ(bench.device->getHidCommand("SCRIPTED1"), 0x90u);
  bench.answerWith(0, {emu::Claim::int32(13, 0)});
  size_t base = bareTokenLength(*bench.record, 1);
  size_t filler = 1 + (200 - base);
  EXPECT_NE(sendProbe(bench, filler), -700);
  ASSERT_EQ(bench.messages.size(), 1u);
  const Bytes& message = bench.messages[0];
  ASSERT_GT(message.size(), 9u);
  EXPECT_EQ(message[0], 0x40);
  EXPECT_EQ(message[1], 1);  // the token's byte-order flag follows the prefix
  // The length field at message bytes 2 and 3 is little-endian because the flag is 1. Prefix, flag
  // and length field add 1 + 3 bytes to lengthField.
  const size_t lengthField = static_cast<size_t>(message[2] | message[3] << 8);
  EXPECT_EQ(message.size(), 1 + lengthField + 3);
  EXPECT_EQ(message[5], 2);  // firmware below 1.4.5 signs: 200 claim bytes + signature
}

// Any non-zero status gives kDeviceStatusFailed whatever follows it. Status 0 followed by bytes
// that are not a token gives kMalformedAnswer, and an empty reply gives kNoReply.
TEST(MessageLayer, NonZeroStatusByteIsRefusedUnread) {
  ScriptedToken bench(33, "1.5.0");
  bench.answerWith(3, {emu::Claim::int32(13, 0)});
  EXPECT_EQ(sendProbe(bench, 0), DeviceInterface::kDeviceStatusFailed);
  bench.answer = {3};  // nothing parseable after the status byte
  EXPECT_EQ(sendProbe(bench, 0), DeviceInterface::kDeviceStatusFailed);
  bench.answer = {0, 1, 2};  // status 0 but no answer token
  EXPECT_EQ(sendProbe(bench, 0), Token::kMalformedAnswer);
  bench.answer.clear();
  EXPECT_EQ(sendProbe(bench, 0), DeviceInterface::kNoReply);
}

// Claim 41 must echo the sent id. A mismatch or a missing claim 41 gives -1, and a sent id of 0
// skips the check. A non-zero claim 13, such as 40, is returned even without claim 41, and an
// answer without claim 13 gives -1.
TEST(MessageLayer, CommandIdOfTheAnswerIsChecked) {
  ScriptedToken bench(33, "1.5.0");
  struct Case {
    emu::ClaimList claims;
    int32_t sentId;
    int expected;
  } cases[] = {
      {{emu::Claim::int32(13, 0), emu::Claim::int32(41, 82)}, 82, 0},
      {{emu::Claim::int32(13, 0), emu::Claim::int32(41, 83)}, 82, -1},
      {{emu::Claim::int32(13, 0)}, 82, -1},
      {{emu::Claim::int32(13, 0), emu::Claim::int32(41, 83)}, 0, 0},
      {{emu::Claim::int32(13, 40)}, 82, 40},
      {{emu::Claim::text(1, "no code")}, 82, -1},
  };
  for (const Case& c : cases) {
    bench.answerWith(0, c.claims);
    EXPECT_EQ(sendProbe(bench, 0, c.sentId), c.expected);
  }
}

class EngineOverEmulator : public ::testing::TestWithParam<emu::TokenProfile> {};

// Checks the engine's signing rule against the emulator's and what the token received: signedFlag
// 2 with a valid signature when signing, 0 otherwise, and the prefix only below 1.3.
TEST_P(EngineOverEmulator, SignsExactlyWhenTheRuleSays) {
  Bench bench(GetParam());
  ASSERT_TRUE(bench.record);
  Token token(bench.device->issuer().c_str(), "getDeviceInfo", GetParam().serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 1);
  EXPECT_EQ(bench.device->sendRequest(*bench.record, token, 1, bench.device->getHidCommand(GetParam().serial)), 0);
  auto last = bench.token.lastExchange();
  ASSERT_TRUE(last);
  const bool signs = DeviceInterface::requiresSignedRequests(*bench.record);
  EXPECT_EQ(signs, emu::requiresSignedRequests(GetParam()));
  EXPECT_EQ(last->signedFlag, signs ? 2 : 0);
  EXPECT_EQ(last->signaturePresent, signs);
  if (signs) {
    EXPECT_TRUE(last->signatureValid);
  }
  EXPECT_EQ(last->prefixed, emu::firmwareNumber(GetParam().firmware) < 1.3);
  EXPECT_FALSE(last->encrypted);  // no payload claims: no session, no encryption
  EXPECT_FALSE(bench.record->hasSession());
  // After the send, the caller's token holds claim 25 in its header.
  auto name = token.findElement(token.headerClaims(), 25);
  ASSERT_TRUE(name);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EngineOverEmulator, ::testing::ValuesIn(emu::standardProfiles()), profileName);

// A "sign" request, the command that exercises the whole path (session, encryption, answer payload).
int sendSign(Bench& bench, const Bytes& credentialId, const Bytes& hash, Token* answer = nullptr) {
  // Same request as in the challenge tests. When `answer` is given, the token is copied out after
  // sendRequest, by which point it carries the answer's claims, so claim 182 can be looked up in
  // its payload.
  Token token(bench.device->issuer().c_str(), "sign", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 82);
  token.addBytes(token.payloadClaims(), 71, credentialId.data(), static_cast<uint16_t>(credentialId.size()));
  token.addBytes(token.payloadClaims(), 123, hash.data(), static_cast<uint16_t>(hash.size()));
  token.addInt32(token.payloadClaims(), 140, 0);
  int result = bench.device->sendRequest(*bench.record, token, 82, hid_commands::kClaimsInterface);
  if (answer) *answer = token;
  return result;
}

size_t countCommand(const emu::TokenEmulator& token, const std::string& name) {
  size_t n = 0;
  for (const auto& e : token.exchanges()) n += e.commandName == name ? 1 : 0;
  return n;
}

const emu::TokenProfile kSigned = emu::makeProfile(33, "1.4.6", 1);

// Code 68 on one sign makes the engine resend once and return the second answer's result. Claim
// 182 comes from that answer.
TEST(EngineRepeats, SignatureRejectedOnceIsResentOnce) {
  Bench bench(kSigned);
  Bytes id = bench.token.createEcKey();
  Bytes hash(32, 0x5C);
  bench.token.faults().add(emu::Fault::responseCode(68, 82, 1));
  Token answer("x", "y", "z", 0);
  EXPECT_EQ(sendSign(bench, id, hash, &answer), 0);
  EXPECT_EQ(countCommand(bench.token, "sign"), 2u);
  EXPECT_TRUE(answer.findElement(answer.payloadClaims(), 182));
  // The resend is built afresh: a new request id and a new IV.
  std::vector<emu::ExchangeRecord> signs;
  for (const auto& e : bench.token.exchanges()) {
    if (e.commandName == "sign") signs.push_back(e);
  }
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_NE(emu::findClaim(signs[0].headerClaims, 7)->asText(), emu::findClaim(signs[1].headerClaims, 7)->asText());
  EXPECT_NE(emu::findClaim(signs[0].headerClaims, 9)->bytes, emu::findClaim(signs[1].headerClaims, 9)->bytes);
  // The resend carries all three payload claims again.
  EXPECT_EQ(signs[1].payloadClaims.size(), 3u);
}

// With code 68 on every sign, the engine stops after one resend and returns 68.
TEST(EngineRepeats, SignatureRejectedAgainEndsAfterOneResend) {
  Bench bench(kSigned);
  Bytes id = bench.token.createEcKey();
  bench.token.faults().add(emu::Fault::responseCode(68, 82, -1));
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), 68);
  EXPECT_EQ(countCommand(bench.token, "sign"), 2u);
}

// Code 69 makes the engine run a fresh challenge and return kResendRequest without resending. The
// next sign from the caller then succeeds on the new session.
TEST(EngineRepeats, UndecryptableRequestRenewsTheSessionAndAsksTheCallerToResend) {
  Bench bench(kSigned);
  Bytes id = bench.token.createEcKey();
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), 0);
  EXPECT_EQ(countCommand(bench.token, "challenge"), 1u);
  bench.token.faults().add(emu::Fault::responseCode(69, 82, 1));
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), DeviceInterface::kResendRequest);
  EXPECT_EQ(countCommand(bench.token, "challenge"), 2u);
  EXPECT_EQ(countCommand(bench.token, "sign"), 2u);  // no automatic resend
  EXPECT_TRUE(bench.record->hasSession());
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), 0);
}

TEST(EngineRepeats, LostSessionOnTheTokenSideIsRecovered) {
  Bench bench(kSigned);
  Bytes id = bench.token.createEcKey();
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), 0);
  // Losing the session on the token side leads to the same path: one kResendRequest, then success.
  bench.token.dropSession();  // the token forgot: it answers 69
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), DeviceInterface::kResendRequest);
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), 0);
}

// A bad GCM tag in the answer leaves its payload unread. The command id is then missing, which
// gives -1, and no answer payload claim reaches the caller.
TEST(EngineRepeats, WrongTagInTheAnswerLeavesTheCommandWithoutItsClaim) {
  Bench bench(kSigned);
  Bytes id = bench.token.createEcKey();
  bench.token.faults().add(emu::Fault::once(emu::FaultKind::BadGcmTag, 82));
  Token answer("x", "y", "z", 0);
  // The command id travels in the (undecryptable) payload, so the engine reports it missing.
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1), &answer), -1);
  EXPECT_FALSE(answer.findElement(answer.payloadClaims(), 182));
  EXPECT_FALSE(answer.findElement(answer.payloadClaims(), 71));
}

TEST(EngineRepeats, StatusByteFromTheEmulatorGivesMinus701) {
  Bench bench(kSigned);
  Bytes id = bench.token.createEcKey();
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), 0);
  // A status-byte fault on one sign gives kDeviceStatusFailed, even with a working session.
  bench.token.faults().add(emu::Fault::once(emu::FaultKind::StatusByte, 82));
  EXPECT_EQ(sendSign(bench, id, Bytes(32, 1)), DeviceInterface::kDeviceStatusFailed);
}

TEST(EngineRepeats, SilentTokenGivesNoReply) {
  Bench bench(kSigned);
  // The sign needs a session first, so the silent token makes the challenge fail and kNoReply
  // comes from there.
  bench.token.faults().add(emu::Fault::always(emu::FaultKind::NoAnswer));
  EXPECT_EQ(sendSign(bench, Bytes(16, 1), Bytes(32, 1)), DeviceInterface::kNoReply);  // the challenge fails
}

// Every standard profile is enumerated with the firmware, byte order and product read from the
// token, and a non-zero channel id.
TEST(DeviceList, EnumeratesEveryAttachedProfile) {
  LoopbackTransport transport;
  std::vector<std::unique_ptr<emu::TokenEmulator>> tokens;
  for (const auto& profile : emu::standardProfiles()) {
    tokens.push_back(std::make_unique<emu::TokenEmulator>(profile));
    attach(transport, *tokens.back());
  }
  const ClientIdentity& id = ProtocolEnvironment::instance().library().identity;
  DeviceInterface device(id.issuer, id.keyData, id.password, transport);
  std::vector<DeviceRecord> records = device.initDevices(2);
  ASSERT_EQ(records.size(), tokens.size());
  for (const auto& token : tokens) {
    auto record = device.findDevice(token->profile().serial);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->firmwareText, token->profile().firmware);
    EXPECT_EQ(record->byteOrder, token->profile().byteOrder);
    EXPECT_EQ(record->productId, token->profile().productId);
    EXPECT_NE(record->channelId, 0u);
  }
  // Argument 2 lists every token and argument 1 none of these.
  EXPECT_EQ(device.getConnectedDeviceList(2).size(), tokens.size());
  EXPECT_TRUE(device.getConnectedDeviceList(1).empty());
  // A record handed out stays valid when the list is rebuilt.
  auto kept = device.findDevice(tokens.front()->profile().serial);
  // Rebuilding the list makes new records. The shared_ptr already handed out stays usable, but
  // findDevice now returns a different object.
  device.initDevices(2);
  EXPECT_EQ(kept->serial, tokens.front()->profile().serial);
  EXPECT_NE(device.findDevice(kept->serial), kept);
}

}  // namespace
