/*
 * Implements the scripted token's side of the loopback link and the Bench that connects such
 * tokens to a real device interface. Each exchange answers version and byte-order queries straight
 * from the Profile. Any other message is parsed with a Token that holds the fixed session key. The
 * token records a Request with the non-envelope header claims and, for encrypted requests, the
 * payload claims, then builds its reply from the Answer the script returns. Bench writes a
 * password-protected client PFX into its temp folder, attaches one loopback endpoint per profile
 * and creates and enumerates the device interface. It can also install each token's session key in
 * the matching device record.
 */
#include "tests/usb_interface/ScriptedToken.h"

#include <openssl/sha.h>

#include <fstream>

#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/support/fixtures/PfxFactory.h"
#include "transport/ClaimCodec.h"
#include "transport/Token.h"

namespace usb_test {

namespace {

// Header claims with these tags are left out of Request::header, so tests compare only the
// remaining header claims; the tag values are used as given.
bool isEnvelope(uint16_t tag) {
  switch (tag) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: case 10: case 14: case 17:
      return true;
    default:
      return false;
  }
}

// Walks up to area.count claims from offset 0 and asks claimSize for each claim's encoded length
// before decoding it. A claim whose size cannot be determined ends the walk, so a truncated area
// yields only the claims before it.
std::vector<Claim> decodeArea(const ClaimBuffer& area, uint8_t byteOrder) {
  std::vector<Claim> claims;
  size_t offset = 0;
  for (unsigned i = 0; i < area.count; ++i) {
    auto size = claim_codec::claimSize(area.data, offset, area.used, byteOrder);
    if (!size) break;
    ClaimElement element = claim_codec::decode(area.data, offset, byteOrder);
    Claim claim{element.tag, element.type, element.value, {}};
    // Bytes and string claims copy their data into Claim::bytes and zero value. A bytes or string
    // claim with null data, like every numeric claim, keeps value and leaves bytes empty.
    if ((element.type == kClaimBytes || element.type == kClaimString) && element.bytes) {
      claim.bytes.assign(element.bytes, element.bytes + element.length());
      claim.value = 0;
    }
    claims.push_back(std::move(claim));
    offset += *size;
  }
  return claims;
}

// Re-encodes a scripted Claim into the reply area by its type; any type other than the two integer
// kinds and string, including kClaimBytes, is sent as raw bytes.
void addClaim(Token& token, ClaimBuffer& area, const Claim& claim) {
  switch (claim.type) {
    case kClaimInt32:
      token.addInt32(area, claim.tag, static_cast<int32_t>(claim.value));
      break;
    case kClaimUInt32:
      token.addUInt32(area, claim.tag, claim.value);
      break;
    case kClaimString:
      token.addString(area, claim.tag, claim.asText().c_str());
      break;
    default:
      token.addBytes(area, claim.tag, claim.bytes.data(), static_cast<uint16_t>(claim.bytes.size()));
      break;
  }
}

// Returns a copy of the first claim with the tag, so a later duplicate tag is never seen through
// inHeader or inPayload.
std::optional<Claim> findIn(const std::vector<Claim>& claims, uint16_t tag) {
  for (const Claim& claim : claims) {
    if (claim.tag == tag) return claim;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Claim> Request::inHeader(uint16_t tag) const { return findIn(header, tag); }
std::optional<Claim> Request::inPayload(uint16_t tag) const { return findIn(payload, tag); }

std::vector<uint16_t> Request::payloadTags() const {
  std::vector<uint16_t> tags;
  for (const Claim& claim : payload) tags.push_back(claim.tag);
  return tags;
}

std::vector<uint16_t> Request::headerTags() const {
  std::vector<uint16_t> tags;
  for (const Claim& claim : header) tags.push_back(claim.tag);
  return tags;
}

// Gives -1 when the header has no command-id claim, which sends the test scripts that switch on it
// into their default branch.
int32_t Request::commandId() const {
  auto id = inHeader(kTagCommandId);
  return id ? static_cast<int32_t>(id->value) : -1;
}

// The session key is the 32 bytes A0, A1, … BF (0xA0 + 31). Bench copies the same bytes into the
// device record, so both sides use one key.
ScriptedToken::ScriptedToken(Profile profile) : profile_(std::move(profile)), sessionKey_(32) {
  for (size_t i = 0; i < sessionKey_.size(); ++i) sessionKey_[i] = static_cast<uint8_t>(0xA0 + i);
}

void ScriptedToken::answerAlways(Answer answer) {
  script_ = [answer](const Request&) { return answer; };
}

// The queue and cursor live in shared_ptrs so the stored std::function stays copyable and every
// copy advances one cursor. The index is clamped to the last entry: with three answers, the fourth
// and every later request get the third. At least one answer is needed.
void ScriptedToken::answerInTurn(std::vector<Answer> answers) {
  auto queue = std::make_shared<std::vector<Answer>>(std::move(answers));
  auto next = std::make_shared<size_t>(0);
  script_ = [queue, next](const Request&) {
    const Answer& answer = (*queue)[std::min(*next, queue->size() - 1)];
    ++*next;
    return answer;
  };
}

int ScriptedToken::exchange(uint32_t command, const Bytes& message, Bytes& reply) {
  // Version and byte-order queries carry no claims and are answered from the profile before any
  // parsing.
  if (command == hid_commands::kVersion) {
    reply.assign(profile_.firmware.begin(), profile_.firmware.end());
    return 0;
  }
  if (command == hid_commands::kByteOrder) {
    reply = {profile_.byteOrder};
    return 0;
  }
  // Legacy claims messages carry one leading byte ahead of the token encoding, which is skipped. A
  // message with nothing after that prefix is refused with -1.
  const size_t prefix = command == hid_commands::kClaimsLegacy ? 1 : 0;
  if (message.size() <= prefix) return -1;
  // This Token only parses, so it gets null names and just the profile's byte order and the
  // session key it needs for encrypted payloads.
  Token request(nullptr, nullptr, nullptr, profile_.byteOrder);
  request.setSessionKey(sessionKey_.data());
  if (request.parse(message.data() + prefix, message.size() - prefix) != 0) return -1;

  Request seen;
  seen.hidCommand = command;
  seen.commandName = request.commandName();
  // Byte 4 of the encoding after the prefix equal to 2 marks a signed request. A message too short
  // to hold that byte counts as unsigned.
  seen.signedRequest = message.size() > prefix + 4 && message[prefix + 4] == 2;
  // The encrypted flag is set before the envelope filter drops a claim, so it is set even when its
  // tag is one of the envelope tags.
  for (Claim& claim : decodeArea(request.headerClaims(), request.byteOrder())) {
    if (claim.tag == kTagEncryptedPayload) seen.encrypted = true;
    if (!isEnvelope(claim.tag)) seen.header.push_back(std::move(claim));
  }
  // Payload claims are decoded only for encrypted requests; a plain request records an empty
  // payload.
  if (seen.encrypted) seen.payload = decodeArea(request.payloadClaims(), request.byteOrder());
  // The request is recorded before the script runs, so it appears in requests() even when building
  // the reply later fails.
  requests_.push_back(seen);

  // With no script set, a default Answer replies with response code 0 and echoes the command id.
  Answer answer = script_ ? script_(seen) : Answer();
  Token out("scripted-token", seen.commandName.c_str(), profile_.serial.c_str(), profile_.byteOrder);
  out.setSessionKey(sessionKey_.data());
  out.addUInt32(out.headerClaims(), kTagResponseCode, static_cast<uint32_t>(answer.responseCode));
  // A request without a command id gets -1 echoed here, taken from commandId().
  if (answer.echoCommandId) out.addInt32(out.headerClaims(), kTagCommandId, seen.commandId());
  for (const Claim& claim : answer.header) addClaim(out, out.headerClaims(), claim);
  for (const Claim& claim : answer.payload) addClaim(out, out.payloadClaims(), claim);
  // The reply is built into a 4096-byte buffer. Any nonzero build result makes the whole exchange
  // fail with -1 and leaves reply as it was.
  Bytes bytes(4096);
  size_t length = 0;
  if (out.build(bytes.data(), &length, bytes.size(), false) != 0) return -1;
  reply.assign(1, 0);  // status byte: accepted
  reply.insert(reply.end(), bytes.begin(), bytes.begin() + static_cast<long>(length));
  return 0;
}

Bench::Bench(std::vector<Profile> profiles, bool withSession) {
  // The device interface is given this PFX's path and password at construction, so the file must
  // exist before device_ is created.
  tests::Certificate client = tests::makeCertificate(tests::KeyKind::EcP256, "client.example");
  tests::PfxOptions options;
  options.password = tests::PfxPassword::given("client-password");
  tests::Bytes pfx = tests::makePfx(client, {}, options);
  const std::string pfxPath = folder_.path() + "/client.pfx";
  std::ofstream(pfxPath, std::ios::binary).write(reinterpret_cast<const char*>(pfx.data()),
                                                 static_cast<std::streamsize>(pfx.size()));

  for (const Profile& profile : profiles) {
    // Tokens are held by unique_ptr, so the raw pointer each endpoint captures stays valid while
    // tokens_ grows.
    tokens_.push_back(std::make_unique<ScriptedToken>(profile));
    ScriptedToken* token = tokens_.back().get();
    LoopbackTransport::Endpoint endpoint;
    endpoint.serial = profile.serial;
    endpoint.vendorId = kMakerVendorId;
    endpoint.productId = profile.productId;
    // Product ids of 49 and above use interface 0 and lower ones use interface 1; the default
    // product 33 gets 1.
    endpoint.interfaceNumber = profile.productId >= 49 ? 0 : 1;
    endpoint.exchange = [token](uint32_t command, const Bytes& message, Bytes& reply) {
      return token->exchange(command, message, reply);
    };
    transport_.attach(std::move(endpoint));
  }
  device_ = std::make_unique<PKSC11USBDeviceInterface>("client.example", pfxPath, "client-password", transport_);
  // Sessions are installed only after enumeration. A token whose record findDevice does not return
  // gets no session key.
  device_->initDevices(2);
  if (!withSession) return;
  for (auto& token : tokens_) {
    auto record = device_->findDevice(token->profile().serial);
    if (!record) continue;
    DeviceRecord::SessionKey key{};
    std::copy(token->sessionKey().begin(), token->sessionKey().end(), key.begin());
    record->setSession(key);
  }
}

// Hashes the text's bytes without a terminator; tests compare the result with the password-hash
// claims the interface sends.
Bytes sha256(const std::string& text) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Values wrap modulo 256, so filled(4, 0xFE) gives FE FF 00 01.
Bytes filled(size_t length, uint8_t first) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

}  // namespace usb_test
