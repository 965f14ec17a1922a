/*
 * Runs the chip's side of PACE as a small state machine: MSE:SET AT arms `step_`, and each GENERAL
 * AUTHENTICATE is checked against the step it must carry before it advances. The nonce, the mapped
 * generator and both ephemeral public points are kept between commands, and step 3 turns the
 * agreed point into `keys_` with `deriveKey`. Step 4 checks the host's token with `authToken` and
 * hands the keys out. Every error goes through `fail`, which wipes all of this state, so a new run
 * must start again with MSE:SET AT.
 */
#include "tests/emulator/chip/ChipPace.h"

#include <algorithm>

#include "tests/emulator/chip/ChipCrypto.h"

namespace velqor::chip {

namespace {

constexpr uint8_t kMrzPassword = 0x01;
constexpr uint8_t kBrainpoolP256r1 = 0x0D;

// One-byte tags and lengths: every object of these commands is short.
std::optional<std::vector<std::pair<uint8_t, Bytes>>> shortObjects(const Bytes& data) {
  std::vector<std::pair<uint8_t, Bytes>> objects;
  size_t at = 0;
  while (at < data.size()) {
    if (at + 2 > data.size() || data[at + 1] >= 0x80 || at + 2 + data[at + 1] > data.size()) return std::nullopt;
    const long begin = static_cast<long>(at + 2);
    objects.emplace_back(data[at], Bytes(data.begin() + begin, data.begin() + begin + data[at + 1]));
    at += 2 + static_cast<size_t>(data[at + 1]);
  }
  return objects;
}

// The inner object of a dynamic authentication template 7C; nullopt when malformed.
std::optional<std::pair<uint8_t, Bytes>> innerObject(const Bytes& data) {
  auto outer = shortObjects(data);
  if (!outer || outer->size() != 1 || (*outer)[0].first != 0x7C) return std::nullopt;
  const Bytes& inside = (*outer)[0].second;
  // An empty 7C comes back as tag 0 with no value, which is what step 1 expects.
  if (inside.empty()) return std::make_pair(uint8_t{0}, Bytes{});
  auto inner = shortObjects(inside);
  if (!inner || inner->size() != 1) return std::nullopt;
  return (*inner)[0];
}

// Builds 7C L tag len value and appends 90 00; for a 65-byte point that gives 7C 43 84 41 followed
// by the point.
Bytes dynamicAuthentication(uint8_t tag, const Bytes& value) {
  Bytes out(4 + value.size());
  out[0] = 0x7C;
  out[1] = static_cast<uint8_t>(value.size() + 2);
  out[2] = tag;
  out[3] = static_cast<uint8_t>(value.size());
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return answer(out, sw::kSuccess);
}

}  // namespace

const Bytes PaceResponder::kProtocolOid = {0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04, 0x02, 0x02};

// Every failure path and a finished step 4 come through here; clearing `keys_` keeps half-agreed
// keys from surviving into the next run.
void PaceResponder::abort() {
  step_ = 0;
  nonce_.clear();
  mappedGenerator_.clear();
  hostKey_.clear();
  chipKey_.clear();
  keys_ = {};
}

Bytes PaceResponder::fail(uint16_t statusWord) {
  abort();
  return answer(statusWord);
}

uint16_t PaceResponder::setAuthenticationTemplate(const Command& command) {
  // Any earlier run ends here, even when this command is then rejected.
  abort();
  if (command.p1 != 0xC1 || command.p2 != 0xA4) return sw::kWrongParameters;
  auto objects = shortObjects(command.data);
  if (!objects) return sw::kWrongData;
  bool protocolGiven = false;
  // The tags may come in any order and 83 and 84 are optional, but only the values shown are
  // accepted; a wrong password or domain gives a reference-not-found status.
  for (const auto& [tag, value] : *objects) {
    if (tag == 0x80) {
      if (value != kProtocolOid) return sw::kWrongData;
      protocolGiven = true;
    } else if (tag == 0x83) {
      if (value.size() != 1 || value[0] != kMrzPassword) return sw::kReferenceNotFound;
    } else if (tag == 0x84) {
      if (value.size() != 1 || value[0] != kBrainpoolP256r1) return sw::kReferenceNotFound;
    } else {
      return sw::kWrongData;
    }
  }
  if (!protocolGiven) return sw::kWrongData;
  step_ = 1;
  return sw::kSuccess;
}

Bytes PaceResponder::generalAuthenticate(const Command& command, const Bytes& passwordKey, const Random& random,
                                         bool wrongChipToken, std::optional<SessionKeys>& established) {
  if (step_ == 0) return fail(sw::kConditionsOfUse);
  if (command.p1 != 0x00 || command.p2 != 0x00) return fail(sw::kWrongParameters);
  const bool chained = (command.cla & 0x10) != 0;
  // Steps 1 to 3 come chained, step 4 closes the chain.
  if (chained != (step_ < 4)) return fail(sw::kConditionsOfUse);
  auto object = innerObject(command.data);
  if (!object) return fail(sw::kWrongData);
  const auto& [tag, value] = *object;

  switch (step_) {
    case 1: {
      if (tag != 0) return fail(sw::kWrongData);
      nonce_ = random(16);
      // The nonce is encrypted with AES-CBC under the password key with a zero IV; any result
      // other than 16 bytes ends the run.
      Bytes encrypted = crypto::aesCbcEncrypt(passwordKey, Bytes(16, 0), nonce_);
      if (encrypted.size() != 16) return fail(sw::kConditionsOfUse);
      step_ = 2;
      return dynamicAuthentication(0x80, encrypted);
    }
    case 2: {
      if (tag != 0x81 || !crypto::brainpool::isValidPoint(value)) return fail(sw::kWrongData);
      const Bytes mappingKey = random(32);
      const Bytes chipMappingPoint = crypto::brainpool::multiply(mappingKey, crypto::brainpool::generator());
      // The mapped generator is nonce·G + mappingKey·H, where H is the host's mapping point, so
      // both sides reach the same point only when the host decrypted the same nonce.
      const Bytes shared = crypto::brainpool::multiply(mappingKey, value);
      const Bytes nonceTimesG = crypto::brainpool::multiply(nonce_, crypto::brainpool::generator());
      mappedGenerator_ = crypto::brainpool::add(nonceTimesG, shared);
      if (chipMappingPoint.empty() || mappedGenerator_.empty()) return fail(sw::kWrongData);
      step_ = 3;
      return dynamicAuthentication(0x82, chipMappingPoint);
    }
    case 3: {
      if (tag != 0x83 || !crypto::brainpool::isValidPoint(value)) return fail(sw::kWrongData);
      const Bytes agreementKey = random(32);
      chipKey_ = crypto::brainpool::multiply(agreementKey, mappedGenerator_);
      const Bytes shared = crypto::brainpool::multiply(agreementKey, value);
      // The host's agreement key must not equal the chip's; `hostKey_` is kept for step 4's token.
      if (chipKey_.empty() || shared.empty() || chipKey_ == value) return fail(sw::kWrongData);
      hostKey_ = value;
      // The secret is bytes 1 to 32 of the shared point, skipping its first byte; counter 1 gives
      // the encryption key and counter 2 the MAC key.
      const Bytes secret(shared.begin() + 1, shared.begin() + 33);
      keys_ = {deriveKey(secret, 1), deriveKey(secret, 2)};
      step_ = 4;
      return dynamicAuthentication(0x84, chipKey_);
    }
    default: {
      // The host's token must be the MAC of the chip's point, and the chip answers with the MAC of
      // the host's point.
      if (tag != 0x85 || !crypto::equalConstantTime(value, authToken(keys_.mac, chipKey_))) {
        return fail(sw::kAuthenticationFailed);
      }
      Bytes token = authToken(keys_.mac, hostKey_);
      if (wrongChipToken) token[0] ^= 0x01;
      established = keys_;
      // Clearing the state here means a second step 4 is refused until MSE:SET AT arms the
      // responder again.
      abort();
      return dynamicAuthentication(0x86, token);
    }
  }
}

Bytes PaceResponder::authToken(const Bytes& macKey, const Bytes& point) {
  Bytes input;
  input.reserve(5 + kProtocolOid.size() + 2 + point.size());
  input.push_back(0x7F);
  input.push_back(0x49);
  // With the 10-byte OID and a 65-byte point the inner length is 2 + 10 + 2 + 65 = 79, which fits
  // the single length byte used here.
  input.push_back(static_cast<uint8_t>(2 + kProtocolOid.size() + 2 + point.size()));
  input.push_back(0x06);
  input.push_back(static_cast<uint8_t>(kProtocolOid.size()));
  input.insert(input.end(), kProtocolOid.begin(), kProtocolOid.end());
  input.push_back(0x86);
  input.push_back(static_cast<uint8_t>(point.size()));
  input.insert(input.end(), point.begin(), point.end());
  Bytes mac = crypto::aesCmac(macKey, input);
  mac.resize(8);
  return mac;
}

Bytes PaceResponder::deriveKey(const Bytes& secret, uint32_t counter) {
  Bytes input = secret;
  // Appends the counter big-endian, so counter 1 becomes 00 00 00 01 before hashing; the 20-byte
  // SHA-1 digest is then cut to 16.
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(counter >> shift));
  Bytes key = crypto::sha1(input);
  key.resize(16);
  return key;
}

}  // namespace velqor::chip
