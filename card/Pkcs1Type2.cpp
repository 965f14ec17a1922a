#include "card/Pkcs1Type2.h"

namespace pkcs1 {
namespace {

constexpr size_t kMinPadding = 8;
constexpr size_t kFirstSeparatorIndex = 2 + kMinPadding;  // 00 02, eight non-zero bytes

// All ones when the value is zero, else zero; no branch.
size_t maskIfZero(size_t value) { return ((~value & (value - 1)) >> (sizeof(size_t) * 8 - 1)) * ~size_t{0}; }
// All ones when a < b, else zero (both below 2^(bits-1)).
size_t maskIfLess(size_t a, size_t b) { return ((a - b) >> (sizeof(size_t) * 8 - 1)) * ~size_t{0}; }

}  // namespace

bool unpadType2(const uint8_t* block, size_t length, size_t expectedLength, size_t* messageOffset) {
  *messageOffset = 0;
  // The length is public (the modulus size and the card's answer); only the content is secret.
  if (block == nullptr || length != expectedLength || length < kFirstSeparatorIndex + 1) return false;
  size_t good = maskIfZero(block[0]) & maskIfZero(static_cast<size_t>(block[1]) ^ 2);
  size_t found = 0;
  size_t separator = 0;
  for (size_t i = 2; i < length; ++i) {
    size_t isZero = maskIfZero(block[i]);
    separator |= i & isZero & ~found;
    found |= isZero;
  }
  good &= found;
  good &= ~maskIfLess(separator, kFirstSeparatorIndex);
  *messageOffset = (separator + 1) & good;
  return good != 0;
}

}  // namespace pkcs1
