#pragma once
// Arithmetic on 256-bit numbers shared by the own curve code: P-256 and brainpoolP256r1 field
// elements are eight 32-bit words, least significant first. The modular helpers take the prime;
// both primes are above 2^255, so any 256-bit value is below 2p.
#include <cstdint>

namespace field256 {

struct Fe {
  uint32_t w[8];
};

inline Fe loadBigEndian(const unsigned char* bytes) {
  Fe fe{};
  for (int word = 0; word < 8; ++word) {
    const unsigned char* p = bytes + 28 - 4 * word;
    fe.w[word] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  return fe;
}

inline void storeBigEndian(const Fe& fe, unsigned char* bytes) {
  for (int word = 0; word < 8; ++word) {
    unsigned char* p = bytes + 28 - 4 * word;
    p[0] = uint8_t(fe.w[word] >> 24);
    p[1] = uint8_t(fe.w[word] >> 16);
    p[2] = uint8_t(fe.w[word] >> 8);
    p[3] = uint8_t(fe.w[word]);
  }
}

inline bool isZero(const Fe& a) {
  uint32_t bits = 0;
  for (uint32_t word : a.w) bits |= word;
  return bits == 0;
}

inline bool isEqual(const Fe& a, const Fe& b) {
  for (int i = 0; i < 8; ++i)
    if (a.w[i] != b.w[i]) return false;
  return true;
}

inline bool isAtLeast(const Fe& a, const Fe& bound) {
  for (int i = 7; i >= 0; --i) {
    if (a.w[i] != bound.w[i]) return a.w[i] > bound.w[i];
  }
  return true;
}

// r = a - b over 256 bits; returns the borrow.
inline uint32_t subtractWords(Fe& r, const Fe& a, const Fe& b) {
  int64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    int64_t diff = int64_t(a.w[i]) - b.w[i] - borrow;
    borrow = diff < 0 ? 1 : 0;
    r.w[i] = uint32_t(diff);
  }
  return uint32_t(borrow);
}

// r = a + b over 256 bits; returns the carry.
inline uint32_t addWords(Fe& r, const Fe& a, const Fe& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t sum = uint64_t(a.w[i]) + b.w[i] + carry;
    r.w[i] = uint32_t(sum);
    carry = sum >> 32;
  }
  return uint32_t(carry);
}

// One subtraction brings any 256-bit value into the field.
inline Fe reduceOnce(const Fe& a, const Fe& prime) {
  Fe r = a;
  if (isAtLeast(r, prime)) subtractWords(r, r, prime);
  return r;
}

inline Fe addMod(const Fe& a, const Fe& b, const Fe& prime) {
  Fe r;
  uint32_t carry = addWords(r, a, b);
  if (carry || isAtLeast(r, prime)) subtractWords(r, r, prime);
  return r;
}

inline Fe subMod(const Fe& a, const Fe& b, const Fe& prime) {
  Fe r;
  if (subtractWords(r, a, b)) addWords(r, r, prime);
  return r;
}

}  // namespace field256
