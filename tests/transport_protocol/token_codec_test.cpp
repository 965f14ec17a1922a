// The claims container against fixed bytes and against the emulator's independent codec.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "tests/emulator/ClaimCodec.h"
#include "transport/Token.h"

namespace {

namespace emu = velqor::emulator;
using Bytes = std::vector<uint8_t>;

// Copies only the first `used` bytes of the area, so unused capacity never enters a comparison.
Bytes areaBytes(const ClaimBuffer& area) { return Bytes(area.data, area.data + area.used); }

// Builds into a buffer of `capacity` bytes and trims it to the length that build reports. Use it
// only where the build is expected to succeed.
Bytes buildRequest(Token& token, bool sign = false, size_t capacity = 2048) {
  Bytes out(capacity);
  size_t length = 0;
  // EXPECT rather than ASSERT, so a failed build still returns a vector, trimmed to whatever
  // length was left (zero if build never set it).
  EXPECT_EQ(token.build(out.data(), &length, capacity, sign), 0);
  out.resize(length);
  return out;
}

// Keeps the tags in wire order, so the tests check claim order as well as claim presence.
std::vector<uint16_t> tags(const emu::ClaimList& claims) {
  std::vector<uint16_t> out;
  for (const auto& c : claims) out.push_back(c.tag);
  return out;
}

// Serves both as the AES-256 key (session key, `seal` and the in-test decryption) and as plain
// byte content for bytes claims.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A uint32 claim is 7 bytes: a 2-byte tag, a type byte of 0x00, then 4 value bytes. Flag 1 writes
// tag and value little-endian. Flag 0 writes them big-endian, and flag 7 gives the same bytes as
// flag 0.
TEST(ClaimEncoding, UnsignedClaimInBothByteOrders) {
  struct Case {
    uint8_t flag;
    Bytes expected;
  } cases[] = {{0, {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01}}, {1, {0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
               {7, {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01}}};
  for (const Case& c : cases) {
    Token token("i", "c", "s", c.flag);
    ASSERT_EQ(token.addUInt32(token.headerClaims(), 6, 1), 0);
    EXPECT_EQ(areaBytes(token.headerClaims()), c.expected) << "flag " << int(c.flag);
  }
}

TEST(ClaimEncoding, StringClaimCarriesItsTerminator) {
  Token big("i", "c", "s", 0);
  big.addString(big.headerClaims(), 0x0102, "abc");
  // Tag 0x0102, type byte 96, a 2-byte length of 3, the three characters and a zero byte. The
  // length does not count the zero byte, so the claim takes 9 bytes. The length follows the
  // token's byte order, as the little-endian case below shows.
  EXPECT_EQ(areaBytes(big.headerClaims()), (Bytes{0x01, 0x02, 96, 0x00, 0x03, 'a', 'b', 'c', 0x00}));
  Token little("i", "c", "s", 1);
  little.addString(little.headerClaims(), 0x0102, "abc");
  EXPECT_EQ(areaBytes(little.headerClaims()), (Bytes{0x02, 0x01, 96, 0x03, 0x00, 'a', 'b', 'c', 0x00}));
}

TEST(ClaimEncoding, AppendRefusesWhatDoesNotFit) {
  Token token("i", "c", "s", 1);
  uint8_t room[12] = {};
  // An empty area over 12 bytes of room: used and count both start at zero.
  ClaimBuffer area{room, sizeof(room), 0, 0};
  ClaimElement number{5, kClaimUInt32, 9, nullptr, {}};
  // The uint32 element needs 7 bytes. The first append fits (7 of 12); the second would need 14,
  // so it gets -1.
  EXPECT_EQ(token.appendElement(area, number), 0);  // 7 of 12
  EXPECT_EQ(token.appendElement(area, number), -1); // 5 left
  ClaimBuffer wide{room, sizeof(room), 0, 0};
  uint8_t value[8] = {};
  // For a bytes element the third field is the value length and the fourth points at the value.
  // The header takes 5 bytes, so 5 + 8 = 13 exceeds 12.
  ClaimElement bytes{5, kClaimBytes, sizeof(value), value, {}};
  EXPECT_EQ(token.appendElement(wide, bytes), -2);  // 5 + 8 > 12
  // A refused append leaves the area as it was: neither used nor count moves.
  EXPECT_EQ(wide.used, 0);
  EXPECT_EQ(wide.count, 0);
}

TEST(ClaimEncoding, FindReturnsFirstOccurrenceAndNothingForAbsentTags) {
  Token token("i", "c", "s", 0);
  token.addInt32(token.payloadClaims(), 71, -5);
  token.addInt32(token.payloadClaims(), 71, 8);
  // Tag 71 appears twice; the search stops at the first match, so it yields -5, not 8. The cast
  // back to int32 recovers the negative value.
  auto found = token.findElement(token.payloadClaims(), 71);
  ASSERT_TRUE(found);
  EXPECT_EQ(static_cast<int32_t>(found->value), -5);
  EXPECT_FALSE(token.findElement(token.payloadClaims(), 72));
  // The header and payload areas are searched separately: a payload tag is not found in the
  // header.
  EXPECT_FALSE(token.findElement(token.headerClaims(), 71));
}

TEST(ClaimEncoding, RequestTimeCountsFromTheProtocolEpoch) {
  uint32_t seconds = 0;
  uint32_t millis = 0;
  // The millisecond time is offset from 1672511400000. Adding 1250 splits into 1 second and 250
  // milliseconds.
  Token::splitRequestTime(1672511400000LL + 1250, seconds, millis);
  EXPECT_EQ(seconds, 1u);
  EXPECT_EQ(millis, 250u);
}

TEST(TokenBuild, BareRequestCarriesTheSixEnvelopeClaims) {
  // The same request is checked in both byte orders.
  for (uint8_t flag : {0, 1}) {
    Token token("issuer-x", "getDeviceInfo", "SER1", flag);
    Bytes request = buildRequest(token);
    emu::WireToken wire;
    size_t consumed = 0;
    std::string error;
    ASSERT_TRUE(emu::decodeToken(request.data(), request.size(), wire, &consumed, &error)) << error;
    // The decoder consumed every byte, so build left no trailing bytes.
    EXPECT_EQ(consumed, request.size());
    // With no caller claims the request carries exactly these six, in this order. Claims 1, 2 and
    // 3 carry the constructor's issuer, command and serial.
    EXPECT_EQ(tags(wire.claims), (std::vector<uint16_t>{1, 2, 3, 6, 17, 7}));
    EXPECT_EQ(emu::findClaim(wire.claims, 1)->asText(), "issuer-x");
    EXPECT_EQ(emu::findClaim(wire.claims, 2)->asText(), "getDeviceInfo");
    EXPECT_EQ(emu::findClaim(wire.claims, 3)->asText(), "SER1");
    EXPECT_EQ(emu::findClaim(wire.claims, 7)->asText().size(), 36u);
    EXPECT_EQ(wire.signedFlag, 0);
    EXPECT_TRUE(wire.signature.empty());
    // Unsigned: 8 + T bytes, L = T + 5.
    size_t claimBytes = request.size() - 8;
    // The 2-byte length field at offsets 1..2 follows the token's byte order. For 100 bytes of
    // claims the request is 108 bytes and the field reads 105.
    size_t lengthField = flag == 1 ? (request[1] | request[2] << 8) : (request[1] << 8 | request[2]);
    EXPECT_EQ(lengthField, claimBytes + 5);
  }
}

TEST(TokenBuild, PayloadIsEncryptedAfterTheCommandClaims) {
  for (uint8_t flag : {0, 1}) {
    Token token("iss", "sign", "SER", flag);
    token.addInt32(token.headerClaims(), 41, 82);
    token.addBytes(token.payloadClaims(), 123, kKey, 20);
    token.addInt32(token.payloadClaims(), 140, 0);
    token.setSessionKey(kKey);
    Bytes request = buildRequest(token);
    emu::WireToken wire;
    ASSERT_TRUE(emu::decodeToken(request.data(), request.size(), wire));
    // The caller's header claim 41 precedes the six envelope claims. The payload claims 123 and
    // 140 do not appear in the clear; they are sealed inside claim 10, alongside claims 8 (value
    // 1), 9 (16-byte IV) and 14 (16-byte AAD).
    EXPECT_EQ(tags(wire.claims), (std::vector<uint16_t>{41, 1, 2, 3, 6, 17, 7, 8, 9, 14, 10}));
    EXPECT_EQ(emu::findClaim(wire.claims, 8)->number, 1u);
    EXPECT_EQ(emu::findClaim(wire.claims, 9)->bytes.size(), 16u);
    EXPECT_EQ(emu::findClaim(wire.claims, 14)->bytes.size(), 16u);
    // Open the payload as a token would (OpenSSL GCM), and read it with the token's codec.
    const auto& iv = emu::findClaim(wire.claims, 9)->bytes;
    const auto& aad = emu::findClaim(wire.claims, 14)->bytes;
    const auto& sealed = emu::findClaim(wire.claims, 10)->bytes;
    ASSERT_GE(sealed.size(), 16u);
    // AES-256-GCM under kKey: claim 9 is the IV and claim 14 the AAD. The last 16 bytes of claim
    // 10 are the tag, and the rest is ciphertext.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain(sealed.size());
    int n = 0, m = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey, iv.data());
    EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data(), static_cast<int>(sealed.size() - 16));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + sealed.size() - 16));
    // Final returns 1 only when the tag matches the IV, AAD and ciphertext.
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    // `n` holds the ciphertext update's output, since it overwrote the AAD update's; `m` adds what
    // Final wrote.
    plain.resize(static_cast<size_t>(n + m));
    // Count, then the used length little-endian whatever the flag.
    ASSERT_GE(plain.size(), 3u);
    // Byte 0 is the claim count (two claims: 123 and 140). Bytes 1..2 hold the length of
    // everything after them, little-endian even under flag 0. For 40 bytes of plaintext they read
    // 37.
    EXPECT_EQ(plain[0], 2);
    EXPECT_EQ(static_cast<size_t>(plain[1] | plain[2] << 8), plain.size() - 3);
    emu::ClaimList payload;
    // The claims inside the plaintext still follow the token's byte order, so the decoder needs
    // the flag.
    ASSERT_TRUE(emu::decodePayloadPlaintext(plain, flag, payload));
    EXPECT_EQ(tags(payload), (std::vector<uint16_t>{123, 140}));
    EXPECT_EQ(emu::findClaim(payload, 123)->bytes, Bytes(kKey, kKey + 20));
  }
}

TEST(TokenBuild, RefusesADroppedClaimInsteadOfSendingWithoutIt) {
  Token token("iss", "verify", "SER", 1);
  // The first 2040-byte claim is accepted. The next 100-byte claim is refused and marks the token
  // as having dropped a claim.
  Bytes big(2040, 0x55);
  EXPECT_EQ(token.addBytes(token.payloadClaims(), 30, big.data(), static_cast<uint16_t>(big.size())), 0);
  EXPECT_NE(token.addBytes(token.payloadClaims(), 31, big.data(), 100), 0);
  EXPECT_TRUE(token.claimDropped());
  token.setSessionKey(kKey);
  Bytes out(4096);
  size_t length = 0;
  // Even with a session key and 4096 bytes of room, build returns -1 rather than send the request
  // without the refused claim.
  EXPECT_EQ(token.build(out.data(), &length, out.size(), false), -1);
}

TEST(TokenBuild, RefusesARequestLargerThanTheCapacity) {
  Token token("iss", "cmd", "SER", 1);
  Bytes blob(600, 1);
  token.addBytes(token.headerClaims(), 99, blob.data(), static_cast<uint16_t>(blob.size()));
  Bytes out(4096);
  size_t length = 0;
  // The buffer has 4096 bytes, but build checks against the capacity argument of 300, which the
  // 600-byte header claim exceeds.
  EXPECT_EQ(token.build(out.data(), &length, 300, false), -1);
}

TEST(TokenBuild, EncryptionWithoutSessionKeyFails) {
  Token token("iss", "cmd", "SER", 1);
  token.addInt32(token.payloadClaims(), 140, 0);
  Bytes out(2048);
  size_t length = 0;
  // A payload claim exists but no session key was set, so the payload cannot be sealed and build
  // returns -1.
  EXPECT_EQ(token.build(out.data(), &length, out.size(), false), -1);
}

TEST(TokenBuild, SigningFailureFailsTheBuild) {
  Token noIssuer(nullptr, "cmd", "SER", 1);
  Bytes out(2048);
  size_t length = 0;
  // Signing with a null issuer returns kNoIssuer.
  EXPECT_EQ(noIssuer.build(out.data(), &length, out.size(), true), Token::kNoIssuer);
  Token badKey("iss", "cmd", "SER", 1);
  badKey.setSigningIdentity("/nonexistent/key.pfx", "pw");
  // A key path that does not exist makes signing fail with kSigningFailed.
  EXPECT_EQ(badKey.build(out.data(), &length, out.size(), true), Token::kSigningFailed);
}

TEST(TokenBuild, CopiesAreIndependent) {
  Token original("iss", "cmd", "SER", 0);
  original.addInt32(original.payloadClaims(), 140, 7);
  // The copy is taken while the payload holds one claim. A claim added to the original afterwards
  // must not show up in the copy.
  Token copy = original;
  original.addInt32(original.payloadClaims(), 141, 8);
  EXPECT_EQ(copy.payloadClaims().count, 1);
  EXPECT_TRUE(copy.findElement(copy.payloadClaims(), 140));
  EXPECT_FALSE(copy.findElement(copy.payloadClaims(), 141));
  // Self-assignment must keep the copy's claims intact.
  copy = copy;
  EXPECT_EQ(copy.payloadClaims().count, 1);
}

// Answers made with the emulator's codec, read by the container.
Bytes encodeAnswer(const emu::ClaimList& claims, uint8_t flag, uint8_t signedFlag = 0, Bytes signature = {}) {
  // Wraps the claims in a wire token with the given byte order, signed flag and signature, then
  // encodes it with the emulator's codec.
  emu::WireToken wire;
  wire.byteOrder = flag;
  wire.signedFlag = signedFlag;
  wire.claims = claims;
  wire.signature = std::move(signature);
  return emu::encodeToken(wire);
}

// Seals with AES-256-GCM under kKey and returns the ciphertext followed by the 16-byte tag, the
// same layout read back from claim 10.
Bytes seal(const Bytes& plaintext, const Bytes& iv, const Bytes& aad, bool breakTag = false) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the plaintext, plus 16 bytes for the tag.
  Bytes out(plaintext.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, iv.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  // Flipping the low bit of the tag's last byte makes authentication fail.
  if (breakTag) out.back() ^= 1;
  return out;
}

TEST(TokenParse, ReadsHeaderAndEncryptedPayloadInBothByteOrders) {
  for (uint8_t flag : {0, 1}) {
    emu::ClaimList payload = {emu::Claim::int32(41, 82), emu::Claim::blob(182, {9, 8, 7})};
    Bytes iv(12, 0x11), aad(16, 0x22);
    // Claim 1 carries the issuer text, 13 the response code, 8 the value 1, 9 the 12-byte IV, 14
    // the AAD and 10 the sealed payload.
    emu::ClaimList header = {emu::Claim::text(1, "token"), emu::Claim::int32(13, 0), emu::Claim::uint32(8, 1),
                             emu::Claim::blob(9, iv), emu::Claim::blob(14, aad),
                             emu::Claim::blob(10, seal(emu::encodePayloadPlaintext(payload, flag), iv, aad))};
    Bytes answer = encodeAnswer(header, flag);
    // The token starts in the other byte order, so the check below shows that parse adopts the
    // answer's order.
    Token token("me", "sign", "SER", flag == 1 ? 0 : 1);
    token.setSessionKey(kKey);
    ASSERT_EQ(token.parse(answer.data(), answer.size()), 0);
    EXPECT_EQ(token.byteOrder(), flag);
    EXPECT_EQ(token.issuer(), "token");
    EXPECT_EQ(token.getResponseCode(), 0);
    // After a successful parse, the decrypted payload claims are readable from the payload area.
    auto signature = token.findElement(token.payloadClaims(), 182);
    ASSERT_TRUE(signature);
    EXPECT_EQ(Bytes(signature->bytes, signature->bytes + signature->length()), (Bytes{9, 8, 7}));
  }
}

// With no claim 14, the payload was sealed using the 16-byte IV itself as the AAD, and parse opens
// it that way.
TEST(TokenParse, AnswerWithoutClaim14UsesTheIvAsAad) {
  Bytes iv(16, 0x33);
  emu::ClaimList payload = {emu::Claim::int32(5, 5)};
  emu::ClaimList header = {emu::Claim::int32(13, 0), emu::Claim::blob(9, iv),
                           emu::Claim::blob(10, seal(emu::encodePayloadPlaintext(payload, 1), iv, iv))};
  Bytes answer = encodeAnswer(header, 1);
  Token token("me", "x", "SER", 1);
  token.setSessionKey(kKey);
  ASSERT_EQ(token.parse(answer.data(), answer.size()), 0);
  EXPECT_TRUE(token.findElement(token.payloadClaims(), 5));
  // An IV claim too short to serve as the AAD is refused.
  Bytes shortIv(12, 0x33);
  emu::ClaimList bad = {emu::Claim::int32(13, 0), emu::Claim::blob(9, shortIv),
                        emu::Claim::blob(10, seal(emu::encodePayloadPlaintext(payload, 1), shortIv, shortIv))};
  Bytes badAnswer = encodeAnswer(bad, 1);
  // A 12-byte IV cannot stand in for the 16-byte AAD, so the answer is refused as malformed.
  EXPECT_EQ(token.parse(badAnswer.data(), badAnswer.size()), Token::kMalformedAnswer);
}

TEST(TokenParse, WrongTagLeavesNoPayloadClaimsNotTheRequestOnes) {
  Token token("me", "sign", "SER", 1);
  token.addBytes(token.payloadClaims(), 182, kKey, 4);  // a request claim with a reply tag
  token.setSessionKey(kKey);
  Bytes iv(16, 1), aad(16, 2);
  emu::ClaimList payload = {emu::Claim::blob(182, {1})};
  emu::ClaimList header = {emu::Claim::int32(13, 0), emu::Claim::blob(9, iv), emu::Claim::blob(14, aad),
                           emu::Claim::blob(10, seal(emu::encodePayloadPlaintext(payload, 1), iv, aad, true))};
  Bytes answer = encodeAnswer(header, 1);
  // A broken tag does not fail the parse; the payload is simply not taken.
  EXPECT_EQ(token.parse(answer.data(), answer.size()), 0);
  EXPECT_FALSE(token.findElement(token.payloadClaims(), 182));
  // The request's own claim 182 is gone as well, so the area holds nothing: count is 0.
  EXPECT_EQ(token.payloadClaims().count, 0);
}

TEST(TokenParse, ResponseCodeStaysMinusOneWithoutClaim13) {
  Bytes answer = encodeAnswer({emu::Claim::text(1, "t")}, 0);
  Token token("me", "x", "S", 0);
  EXPECT_EQ(token.parse(answer.data(), answer.size()), 0);
  // Parse still succeeds without claim 13; the response code keeps -1.
  EXPECT_EQ(token.getResponseCode(), -1);
}

TEST(TokenParse, SignatureChecksFollowTheVerifyKey) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  ASSERT_NE(key, nullptr);
  unsigned char* spki = nullptr;
  // With a null pointer, i2d_PUBKEY allocates the DER SubjectPublicKeyInfo and returns its length.
  // setVerifyKey takes that DER.
  int spkiLength = i2d_PUBKEY(key, &spki);
  emu::ClaimList claims = {emu::Claim::text(1, "token"), emu::Claim::int32(13, 0)};
  // Signed flag 2 with no signature; `signedPortion` gives the bytes a signature must cover.
  Bytes unsignedAnswer = encodeAnswer(claims, 1, 2);
  Bytes covered = emu::signedPortion(unsignedAnswer);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sigLength = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  // The first call, with no output buffer, reports the largest signature size. The second call
  // writes the real, possibly shorter, ECDSA signature, hence the resize.
  EVP_DigestSign(md, nullptr, &sigLength, covered.data(), covered.size());
  Bytes signature(sigLength);
  EVP_DigestSign(md, signature.data(), &sigLength, covered.data(), covered.size());
  signature.resize(sigLength);
  EVP_MD_CTX_free(md);

  // The same claims and flag, now carrying the signature over the covered bytes.
  Bytes good = encodeAnswer(claims, 1, 2, signature);
  Bytes forged = good;
  forged[13] ^= 0x01;  // a character of the issuer text: the signature no longer covers it
  Token verifying("me", "x", "S", 1);
  verifying.setVerifyKey(spki, spkiLength);
  // The verify key matches, so the genuine answer passes and the altered one is rejected.
  EXPECT_EQ(verifying.parse(good.data(), good.size()), 0);
  EXPECT_EQ(verifying.parse(forged.data(), forged.size()), Token::kSignatureRejected);
  // Signed flag 2 but no signature bytes: accepted as it stands.
  EXPECT_EQ(verifying.parse(unsignedAnswer.data(), unsignedAnswer.size()), 0);
  // Without a verify key nothing is checked.
  Token trusting("me", "x", "S", 1);
  // A token given no verify key accepts even the altered answer.
  EXPECT_EQ(trusting.parse(forged.data(), forged.size()), 0);
  // No issuer anywhere: 66.
  Bytes anonymous = encodeAnswer({emu::Claim::int32(13, 0)}, 1, 2, signature);
  Token noIssuer(nullptr, "x", "S", 1);
  noIssuer.setVerifyKey(spki, spkiLength);
  EXPECT_EQ(noIssuer.parse(anonymous.data(), anonymous.size()), Token::kIssuerMissing);
  // The DER buffer came from i2d_PUBKEY, so it is released with OPENSSL_free.
  OPENSSL_free(spki);
  EVP_PKEY_free(key);
}

}  // namespace
