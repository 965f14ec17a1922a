// The session challenge in both forms, its key choice per profile, and the switch to the default
// client identity when a token refuses the configured one.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tests/transport_protocol/ProtocolFixture.h"

namespace {

using namespace protocol_test;
using Bytes = std::vector<uint8_t>;

// Builds a "sign" request with command id 82 in the header, the credential id, a 32-byte hash of
// 0x42 bytes and claim 140 set to 0, then sends it on the claims interface. Passing 82 as the
// expected id makes the engine check the answer's claim 41 against it. A session is needed for the
// payload claims, so the first call also runs the challenge.
int sendSign(Bench& bench, const Bytes& credentialId) {
  Bytes hash(32, 0x42);
  Token token(bench.device->issuer().c_str(), "sign", bench.record->serial.c_str(), bench.record->byteOrder);
  token.addInt32(token.headerClaims(), kTagCommandId, 82);
  token.addBytes(token.payloadClaims(), 71, credentialId.data(), static_cast<uint16_t>(credentialId.size()));
  token.addBytes(token.payloadClaims(), 123, hash.data(), static_cast<uint16_t>(hash.size()));
  token.addInt32(token.payloadClaims(), 140, 0);
  return bench.device->sendRequest(*bench.record, token, 82, hid_commands::kClaimsInterface);
}

// Copies the record's fixed-size session key into a vector so it can be compared with the
// emulator's key and the ECDH results.
Bytes recordKey(const DeviceRecord& record) {
  DeviceRecord::SessionKey key{};
  record.sessionKey(key);
  return Bytes(key.begin(), key.end());
}

// ECDH between the client certificate's private key and the token's key: the secret a static-key
// challenge gives. Comparing it with the record's key tells which host key the challenge used.
Bytes staticSecret(const TestIdentity& client, const emu::TokenEmulator& token) {
  return ecdhWithTokenKey(client.certificate.key().pkey(), token);
}

// Counts every recorded exchange with this command name, repeats included. Tests use it to tell
// whether a challenge or a resend really reached the token.
size_t countCommand(const emu::TokenEmulator& token, const std::string& name) {
  size_t n = 0;
  for (const auto& e : token.exchanges()) n += e.commandName == name ? 1 : 0;
  return n;
}

// Makes the emulator answer the next `times` challenges with `code` instead of a result. A count
// of -1 keeps the fault on every challenge, as AgainEndsAfterOneRepeat shows with its two refused
// challenges.
emu::Fault challengeFault(int32_t code, int times) {
  emu::Fault fault;
  fault.kind = emu::FaultKind::ResponseCode;
  fault.value = code;
  fault.commandName = "challenge";
  fault.remaining = times;
  return fault;
}

class ChallengePerProfile : public ::testing::TestWithParam<emu::TokenProfile> {};

// In every standard profile, both ends must hold the same session key. Only legacy profiles fetch
// the device certificate, and only current profiles that use the static key derive it from the
// library identity.
TEST_P(ChallengePerProfile, AgreesTheTokensKeyWithTheRightHostKey) {
  const emu::TokenProfile& profile = GetParam();
  Bench bench(profile);
  ASSERT_TRUE(bench.record);
  Bytes id = bench.token.createEcKey();
  ASSERT_EQ(sendSign(bench, id), 0);
  ASSERT_TRUE(bench.record->hasSession());
  EXPECT_EQ(recordKey(*bench.record), bench.token.sessionKey());
  const bool legacy = emu::usesLegacyChallenge(profile);
  EXPECT_EQ(countCommand(bench.token, "getDeviceCertificate"), legacy ? 1u : 0u);
  Bytes withStaticKey = staticSecret(ProtocolEnvironment::instance().library(), bench.token);
  // Tests equality in both directions: profiles that should not use the static key must also give
  // a key that differs from the static secret.
  EXPECT_EQ(recordKey(*bench.record) == withStaticKey, !legacy && emu::usesStaticSessionKey(profile));
  // A second command reuses the session.
  ASSERT_EQ(sendSign(bench, id), 0);
  // Still one challenge after two signs, so the session from the first sign is reused.
  EXPECT_EQ(countCommand(bench.token, "challenge"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ChallengePerProfile, ::testing::ValuesIn(emu::standardProfiles()), profileName);

// Product 33 switches to the static key at 1.5.0 and product 49 at 1.4.6. At 1.2.0 neither product
// uses it.
TEST(ChallengeKeyChoice, FollowsProductAndFirmware) {
  struct Case {
    uint32_t product;
    const char* firmware;
    bool staticKey;
  } cases[] = {{33, "1.4.9", false}, {33, "1.5.0", true}, {49, "1.4.5", false},
               {49, "1.4.6", true},  {33, "1.2.0", false}, {49, "1.2.0", false}};
  for (const Case& c : cases) {
    Bench bench(emu::makeProfile(c.product, c.firmware, 0));
    // Runs the challenge on its own, without a request, so only the key choice is checked.
    ASSERT_EQ(bench.device->challenge(*bench.record), 0) << c.product << " " << c.firmware;
    Bytes withStaticKey = staticSecret(ProtocolEnvironment::instance().library(), bench.token);
    EXPECT_EQ(recordKey(*bench.record) == withStaticKey, c.staticKey) << c.product << " " << c.firmware;
    EXPECT_EQ(recordKey(*bench.record), bench.token.sessionKey());
  }
}

// A legacy answer without claim 45 still gives a session, using the key from the device
// certificate fetched during the challenge. The sign that follows shows that the key works.
TEST(LegacyChallenge, KeepsTheCertificateKeyWhenTheAnswerHasNoClaim45) {
  emu::EmulatorOptions options;
  options.legacyChallengeReturnsKey = false;
  Bench bench(emu::makeProfile(33, "1.1.0", 1), options);
  ASSERT_EQ(bench.device->challenge(*bench.record), 0);
  EXPECT_EQ(recordKey(*bench.record), bench.token.sessionKey());
  EXPECT_EQ(sendSign(bench, bench.token.createEcKey()), 0);
}

// With neither claim 45 nor a device certificate, no token key is left, so the challenge fails
// with kSessionKeyMissing and sets no session.
TEST(LegacyChallenge, WithoutAnyTokenKeyThereIsNoSession) {
  emu::EmulatorOptions options;
  options.legacyChallengeReturnsKey = false;
  Bench bench(emu::makeProfile(49, "1.1.0", 0), options);
  bench.token.setDeviceCertificate({});  // the token has no certificate to give
  EXPECT_EQ(bench.device->challenge(*bench.record), DeviceInterface::kSessionKeyMissing);
  EXPECT_FALSE(bench.record->hasSession());
}

// On current firmware the token key must come from the expected place. A key given only in claim
// 45 counts as missing.
TEST(CurrentChallenge, TokenKeyOnlyInClaim45IsRefused) {
  Bench bench(emu::makeProfile(33, "1.4.6", 1));
  bench.token.faults().add(emu::Fault::once(emu::FaultKind::ChallengeKeyInClaim45));
  EXPECT_EQ(bench.device->challenge(*bench.record), DeviceInterface::kSessionKeyMissing);
  EXPECT_FALSE(bench.record->hasSession());
}

// The first challenge sets a session. The refused second one must clear it rather than leave the
// old key in place.
TEST(CurrentChallenge, FailureLeavesNoSessionBehind) {
  Bench bench(emu::makeProfile(33, "1.4.6", 1));
  ASSERT_EQ(bench.device->challenge(*bench.record), 0);
  bench.token.faults().add(challengeFault(40, 1));
  EXPECT_EQ(bench.device->challenge(*bench.record), 40);
  EXPECT_FALSE(bench.record->hasSession());
}

class IdentityRefused : public ::testing::TestWithParam<emu::TokenProfile> {};

// A single refusal with code 66 makes the challenge repeat with the default identity. The device
// switches both issuer and key file, and the repeat signs with the default key whenever it signs
// at all.
TEST_P(IdentityRefused, OnceRepeatsWithTheWholeDefaultIdentity) {
  Bench bench(GetParam());
  const TestIdentity& fallback = ProtocolEnvironment::instance().fallback();
  bench.token.faults().add(challengeFault(66, 1));
  ASSERT_EQ(bench.device->challenge(*bench.record), 0);
  EXPECT_EQ(countCommand(bench.token, "challenge"), 2u);
  EXPECT_TRUE(bench.device->usesDefaultIdentity());
  EXPECT_EQ(bench.device->identity().issuer, fallback.identity.issuer);
  EXPECT_EQ(bench.device->identity().keyData, fallback.identity.keyData);
  auto exchanges = bench.token.exchanges();
  const emu::ExchangeRecord& repeat = exchanges.back();
  EXPECT_EQ(repeat.issuer, fallback.identity.issuer);
  if (repeat.signaturePresent) {
    EXPECT_TRUE(repeat.signatureValid);  // signed with the default key
  }
  // For static-key profiles the repeated challenge agrees its key with the default identity's key,
  // not the configured one.
  if (!emu::usesLegacyChallenge(GetParam()) && emu::usesStaticSessionKey(GetParam())) {
    EXPECT_EQ(recordKey(*bench.record), staticSecret(fallback, bench.token));
  }
  // Later requests carry the default issuer and its signature.
  bench.token.clearExchanges();
  ASSERT_EQ(sendSign(bench, bench.token.createEcKey()), 0);
  auto last = bench.token.lastExchange();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->issuer, fallback.identity.issuer);
  // After the switch, later requests still follow the profile's signing rule, now with the default
  // issuer and key.
  EXPECT_EQ(last->signaturePresent, emu::requiresSignedRequests(GetParam()));
  if (last->signaturePresent) {
    EXPECT_TRUE(last->signatureValid);
  }
}

// When code 66 comes back again, the repeat is not repeated: two challenges, code 66 returned, and
// the configured issuer restored with no session.
TEST_P(IdentityRefused, AgainEndsAfterOneRepeat) {
  Bench bench(GetParam());
  const std::string configured = bench.device->issuer();
  bench.token.faults().add(challengeFault(66, -1));
  EXPECT_EQ(bench.device->challenge(*bench.record), 66);
  EXPECT_EQ(countCommand(bench.token, "challenge"), 2u);
  EXPECT_FALSE(bench.device->usesDefaultIdentity());
  EXPECT_EQ(bench.device->issuer(), configured);
  EXPECT_FALSE(bench.record->hasSession());
}

// A legacy profile, current profiles in both byte orders and for product 49, and a static-key
// profile.
INSTANTIATE_TEST_SUITE_P(Profiles, IdentityRefused,
                         ::testing::Values(emu::makeProfile(33, "1.1.0", 1), emu::makeProfile(33, "1.4.6", 0),
                                           emu::makeProfile(49, "1.4.6", 1), emu::makeProfile(33, "1.5.0", 1)),
                         profileName);

// When the token no longer knows the configured issuer, a sign also triggers the switch and still
// succeeds, because the challenge inside it falls back to the default identity.
TEST(IdentityRefused, UnknownIssuerOnASigningTokenSwitchesToTheDefault) {
  Bench bench(emu::makeProfile(33, "1.4.6", 1));
  bench.token.removeIssuer(ProtocolEnvironment::instance().library().identity.issuer);
  EXPECT_EQ(sendSign(bench, bench.token.createEcKey()), 0);
  EXPECT_TRUE(bench.device->usesDefaultIdentity());
}

}  // namespace
