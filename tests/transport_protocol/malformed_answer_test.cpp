// Answers whose lengths and counts do not fit the bytes received are refused, never read past.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "tests/emulator/ClaimCodec.h"
#include "transport/Token.h"

namespace {

namespace emu = velqor::emulator;
using Bytes = std::vector<uint8_t>;

// The AES-256 key both seals the payloads here and is set as the token's session key, so the token
// can open what was sealed.
const uint8_t kKey[32] = {7};

// Eight head bytes: byte 0 the flag, bytes 1–2 the length field high byte first, byte 3 set to 1,
// byte 5 the claim count, bytes 6–7 the claim-list size. For example, head(0, 105, 1, 100) gives
// {0, 0, 105, 1, 0, 1, 0, 100}.
Bytes head(uint8_t flag, uint16_t lengthField, uint8_t count, uint16_t claimBytes) {
  Bytes b(8, 0);
  b[0] = flag;
  b[1] = static_cast<uint8_t>(lengthField >> 8);
  b[2] = static_cast<uint8_t>(lengthField);
  b[3] = 1;
  b[5] = count;
  b[6] = static_cast<uint8_t>(claimBytes >> 8);
  b[7] = static_cast<uint8_t>(claimBytes);
  return b;
}

Bytes withClaims(Bytes h, const Bytes& claims) {
  h.insert(h.end(), claims.begin(), claims.end());
  return h;
}

struct Case {
  const char* name;
  Bytes answer;
};

// Where the sizes agree, the cases set the length field to 5 plus the claim-list bytes. Each case
// then breaks one rule: the head announces 100 claim bytes but only 7 follow, or it counts 2
// claims in one, or the length field is 3, below the list.
std::vector<Case> malformedAnswers() {
  const Bytes number = {0x00, 0x0D, 0x00, 0, 0, 0, 0};              // claim 13 = 0, big-endian
  const Bytes longString = {0x00, 0x01, 96, 0x00, 0x40, 'a', 'b'};  // says 64 characters, has 2
  const Bytes nested = {0x00, 0x30, 240, 3, 0x00, 0x07, 0x00, 0x01, 0x00, 0, 0, 0, 0};
  return {
      {"shorter than the head", Bytes{0, 0, 5, 1}},
      {"claim list past the end", withClaims(head(0, 5 + 100, 1, 100), number)},
      {"count larger than the claims", withClaims(head(0, 5 + 7, 2, 7), number)},
      {"string length past the list", withClaims(head(0, 5 + 7, 1, 7), longString)},
      {"signature past the end", withClaims(head(0, 5 + 7 + 70, 1, 7), number)},
      {"length field below the list", withClaims(head(0, 3, 1, 7), number)},
      {"nested count larger than its claims", withClaims(head(0, 5 + 13, 1, 13), nested)},
  };
}

// A refused parse must keep nothing it half read: the payload holds no claims, and header claim 13
// cannot be found.
TEST(MalformedAnswer, IsRefusedWithoutReadingPastTheBytes) {
  for (const Case& c : malformedAnswers()) {
    // Exact-size heap copies, so the sanitizer sees any read past the end.
    std::vector<uint8_t> bytes(c.answer);
    Token token("me", "x", "S", 0);
    EXPECT_EQ(token.parse(bytes.data(), bytes.size()), Token::kMalformedAnswer) << c.name;
    EXPECT_EQ(token.payloadClaims().count, 0) << c.name;
    EXPECT_FALSE(token.findElement(token.headerClaims(), 13)) << c.name;
  }
}

// Output is the ciphertext followed by the 16-byte GCM tag. The IV length is set before the key
// and IV, because the 16-byte IV differs from the GCM default.
Bytes sealed(const Bytes& plaintext, const Bytes& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, iv.data());
  // The IV goes in as additional authenticated data, so the tag covers it as well.
  EVP_EncryptUpdate(ctx, nullptr, &n, iv.data(), 16);
  EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Claim 9 carries the IV and claim 10 the sealed plaintext, both encoded with byte order 1.
Bytes answerWithPlaintext(const Bytes& plaintext) {
  Bytes iv(16, 0x44);
  emu::WireToken wire;
  wire.byteOrder = 1;
  wire.claims = {emu::Claim::int32(13, 0), emu::Claim::blob(9, iv), emu::Claim::blob(10, sealed(plaintext, iv))};
  return emu::encodeToken(wire);
}

TEST(MalformedAnswer, PayloadPlaintextMustFitItsArea) {
  struct PlainCase {
    const char* name;
    Bytes plaintext;
  };
  // A 3-byte head plus 2049 bytes is one byte more than the largest plaintext that fits, shown
  // below as 3 plus 2048.
  Bytes tooLarge(3 + 2049, 0);
  tooLarge[0] = 1;
  Bytes countTooLarge = {5, 7, 0, 0x05, 0x00, 0x00, 1, 0, 0, 0};  // says 5 claims, holds one
  Bytes cutClaim = {1, 5, 0, 0x05, 0x00, 64, 0xFF, 0x00};         // 255 bytes announced, none there
  for (const PlainCase& c : {PlainCase{"larger than the area", tooLarge}, PlainCase{"too short", Bytes{1, 0}},
                             PlainCase{"count too large", countTooLarge}, PlainCase{"claim cut short", cutClaim}}) {
    Bytes answer = answerWithPlaintext(c.plaintext);
    // The byte order matches the wire token's, and the session key lets parse open claim 10.
    Token token("me", "x", "S", 1);
    token.setSessionKey(kKey);
    EXPECT_EQ(token.parse(answer.data(), answer.size()), Token::kMalformedAnswer) << c.name;
    EXPECT_EQ(token.payloadClaims().count, 0) << c.name;
  }
  // The largest plaintext that fits is read.
  Bytes fits(3 + 2048, 0);
  // Five claim-head bytes plus 2043 of data fill exactly the 2048 bytes after the 3-byte head; the
  // length is stored low byte first.
  fits[0] = 1;
  fits[3] = 0x05;  // tag 5, type 64, length 2043
  fits[5] = 64;
  fits[6] = static_cast<uint8_t>(2043 & 0xFF);
  fits[7] = static_cast<uint8_t>(2043 >> 8);
  Bytes answer = answerWithPlaintext(fits);
  Token token("me", "x", "S", 1);
  token.setSessionKey(kKey);
  EXPECT_EQ(token.parse(answer.data(), answer.size()), 0);
  auto claim = token.findElement(token.payloadClaims(), 5);
  ASSERT_TRUE(claim);
  // The full length shows the claim was read to the last byte of the area.
  EXPECT_EQ(claim->length(), 2043u);
}

TEST(MalformedAnswer, FindStopsAtAClaimThatRunsPastTheArea) {
  Token token("me", "x", "S", 0);
  // Claim 1 announces a length far past the two bytes that follow it. So findElement must refuse
  // it and must not step past it to look for claim 2.
  uint8_t bytes[] = {0x00, 0x01, 64, 0x10, 0x00, 1, 2};
  ClaimBuffer area{bytes, sizeof(bytes), 3, sizeof(bytes)};
  EXPECT_FALSE(token.findElement(area, 1));
  EXPECT_FALSE(token.findElement(area, 2));
}

}  // namespace
