// Token::parse over any answer bytes: it must refuse what does not fit and never read past the
// bytes it was given. The first input byte chooses whether a session key and a verify key are set,
// so that the encrypted-payload and signature paths are reached as well as the plain ones
// (claim 8 = 0 gives a plaintext payload the fuzzer can shape directly).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/Token.h"

namespace {

const uint8_t kSessionKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// An uncompressed P-256 point (the generator), so verification runs through to the signature check.
const uint8_t kVerifyKey[65] = {
    0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
    0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96,
    0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
    0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

void walk(const Token& token, const ClaimBuffer& area, int depth) {
  if (depth > 3) return;
  for (uint16_t tag : {1, 2, 3, 8, 9, 10, 13, 14, 20, 41, 45, 50, 182, 0x3030}) {
    auto element = token.findElement(area, tag);
    if (!element) continue;
    volatile uint8_t sink = 0;
    if ((element->type == kClaimBytes || element->type == kClaimString) && element->bytes) {
      for (uint32_t i = 0; i < element->length(); ++i) sink ^= element->bytes[i];
    }
    if (element->type == kClaimNested) walk(token, element->nested, depth + 1);
    (void)sink;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  // An exact-size copy, so any read past the answer is caught.
  std::vector<uint8_t> answer(data + 1, data + size);
  Token token((options & 4) ? "host" : nullptr, "fuzz", "SERIAL", 0);
  token.addBytes(token.payloadClaims(), 182, kSessionKey, 8);  // a request claim the answer must not show
  if (options & 1) token.setSessionKey(kSessionKey);
  if (options & 2) token.setVerifyKey(kVerifyKey, sizeof(kVerifyKey));
  int result = token.parse(answer.data(), answer.size());
  if (result != 0 && result != Token::kIssuerMissing && result != Token::kSignatureRejected &&
      result != Token::kMalformedAnswer) {
    std::abort();
  }
  if (token.payloadClaims().used > Token::kPayloadCapacity) std::abort();
  walk(token, token.headerClaims(), 0);
  walk(token, token.payloadClaims(), 0);
  // The request's own payload claim must never come back as part of an answer.
  auto leaked = token.findElement(token.payloadClaims(), 182);
  if (leaked && leaked->length() == 8 && leaked->bytes && leaked->bytes[0] == kSessionKey[0] &&
      leaked->bytes[7] == kSessionKey[7] && token.findElement(token.headerClaims(), 10) == std::nullopt) {
    std::abort();
  }
  Token copy = token;  // copies of parsed answers point into their own storage
  walk(copy, copy.headerClaims(), 0);
  return 0;
}
