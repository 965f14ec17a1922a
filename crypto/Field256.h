#pragma once
// Arithmetic modulo a 256-bit prime shared by the own curve code (P-256 and brainpoolP256r1).
// Field elements are four 64-bit limbs, least significant first. Both primes are above 2^255, so
// any 256-bit value is below 2p.
//
// Everything here may see secret values, so nothing branches on a limb or indexes memory with
// one: comparisons give masks (all ones or zero) and choices are made by masking. Only the prime
// and the exponent of the inversion, both public, steer loops.
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace field256 {

using Mask = uint64_t;  // all ones for true, zero for false

struct Fe {
  uint64_t limb[4];
};

inline Fe loadBigEndian(const unsigned char* bytes) {
  Fe fe{};
  for (int i = 0; i < 4; ++i) {
    const unsigned char* p = bytes + 24 - 8 * i;
    uint64_t value = 0;
    for (int j = 0; j < 8; ++j) value = (value << 8) | p[j];
    fe.limb[i] = value;
  }
  return fe;
}

inline void storeBigEndian(const Fe& fe, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) {
    unsigned char* p = bytes + 24 - 8 * i;
    for (int j = 0; j < 8; ++j) p[j] = uint8_t(fe.limb[i] >> (56 - 8 * j));
  }
}

// All ones when the low bit of bit is set. The empty assembly hides from the optimiser that the
// result is all ones or zero: knowing it, a compiler may turn masking back into a branch or into
// a choice between two addresses (clang does so for the byte copy of the P-256 result).
inline Mask maskFromBit(uint64_t bit) {
  Mask mask = Mask(0) - (bit & 1);
#if defined(__GNUC__)
  __asm__("" : "+r"(mask));
#endif
  return mask;
}

inline Mask isZeroMask(const Fe& a) {
  const uint64_t bits = a.limb[0] | a.limb[1] | a.limb[2] | a.limb[3];
  // Either bits or its negation has the top bit set unless bits is zero.
  return maskFromBit(~((bits | (uint64_t(0) - bits)) >> 63));
}

inline Mask isEqualMask(const Fe& a, const Fe& b) {
  return isZeroMask(Fe{{a.limb[0] ^ b.limb[0], a.limb[1] ^ b.limb[1], a.limb[2] ^ b.limb[2],
                        a.limb[3] ^ b.limb[3]}});
}

inline Fe select(Mask takeFirst, const Fe& first, const Fe& second) {
  Fe r;
  for (int i = 0; i < 4; ++i) r.limb[i] = (first.limb[i] & takeFirst) | (second.limb[i] & ~takeFirst);
  return r;
}

// r = a + b over 256 bits; returns the carry (0 or 1).
inline uint64_t addWords(Fe& r, const Fe& a, const Fe& b) {
#if defined(__x86_64__)
  // The carry chain as add-with-carry instructions; the portable form below compiles to far
  // more instructions, and these two loops run thousands of times per multiplication.
  unsigned char carry = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned long long sum;
    carry = _addcarry_u64(carry, a.limb[i], b.limb[i], &sum);
    r.limb[i] = sum;
  }
  return carry;
#else
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += (unsigned __int128)a.limb[i] + b.limb[i];
    r.limb[i] = uint64_t(carry);
    carry >>= 64;
  }
  return uint64_t(carry);
#endif
}

// r = a - b over 256 bits; returns the borrow (0 or 1).
inline uint64_t subtractWords(Fe& r, const Fe& a, const Fe& b) {
#if defined(__x86_64__)
  unsigned char borrow = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned long long difference;
    borrow = _subborrow_u64(borrow, a.limb[i], b.limb[i], &difference);
    r.limb[i] = difference;
  }
  return borrow;
#else
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned __int128 diff = (unsigned __int128)a.limb[i] - b.limb[i] - borrow;
    r.limb[i] = uint64_t(diff);
    borrow = uint64_t(diff >> 64) & 1;
  }
  return borrow;
#endif
}

inline Mask isAtLeastMask(const Fe& a, const Fe& bound) {
  Fe ignored;
  return ~maskFromBit(subtractWords(ignored, a, bound));
}

inline bool isZero(const Fe& a) { return (isZeroMask(a) & 1) != 0; }
inline bool isEqual(const Fe& a, const Fe& b) { return (isEqualMask(a, b) & 1) != 0; }
inline bool isAtLeast(const Fe& a, const Fe& bound) { return (isAtLeastMask(a, bound) & 1) != 0; }

// value + carry * 2^256 minus prime when that is not negative; value + carry * 2^256 < 2p.
inline Fe subtractPrimeIfAbove(const Fe& value, uint64_t carry, const Fe& prime) {
  Fe reduced;
  const uint64_t borrow = subtractWords(reduced, value, prime);
  return select(maskFromBit(carry | (borrow ^ 1)), reduced, value);
}

// One subtraction brings any 256-bit value into the field.
inline Fe reduceOnce(const Fe& a, const Fe& prime) { return subtractPrimeIfAbove(a, 0, prime); }

inline Fe addMod(const Fe& a, const Fe& b, const Fe& prime) {
  Fe sum;
  const uint64_t carry = addWords(sum, a, b);
  return subtractPrimeIfAbove(sum, carry, prime);
}

inline Fe subMod(const Fe& a, const Fe& b, const Fe& prime) {
  Fe difference;
  const Mask negative = maskFromBit(subtractWords(difference, a, b));
  const Fe correction{{prime.limb[0] & negative, prime.limb[1] & negative,
                       prime.limb[2] & negative, prime.limb[3] & negative}};
  addWords(difference, difference, correction);
  return difference;
}

// A prime with what Montgomery multiplication (R = 2^256) needs of it.
struct Montgomery {
  Fe prime;
  uint64_t negInverse;  // -prime^-1 mod 2^64
  Fe rModP;             // 1 in Montgomery form
  Fe rSquared;          // R^2 mod p, which takes a number into Montgomery form
  bool isP256;          // p = 2^256 - 2^224 + 2^192 + 2^96 - 1, reduced by its own shape
};

constexpr Fe kP256Prime = {{0xFFFFFFFFFFFFFFFF, 0x00000000FFFFFFFF, 0x0000000000000000, 0xFFFFFFFF00000001}};

inline Montgomery makeMontgomery(const Fe& prime) {
  Montgomery m{};
  m.prime = prime;
  // Newton's iteration doubles the correct low bits each round; an odd p is its own inverse
  // modulo 8, a start with three correct bits.
  uint64_t inverse = prime.limb[0];
  for (int round = 0; round < 5; ++round) inverse *= 2 - prime.limb[0] * inverse;
  m.negInverse = uint64_t(0) - inverse;
  Fe value{{1, 0, 0, 0}};
  for (int doubling = 0; doubling < 512; ++doubling) {
    value = addMod(value, value, prime);
    if (doubling == 255) m.rModP = value;
  }
  m.rSquared = value;
  m.isP256 = (isEqualMask(prime, kP256Prime) & 1) != 0;
  return m;
}

// Adds a[i] * b to the running sum t (limbs t[0..5]) of a Montgomery multiplication.
inline void multiplyAccumulate(uint64_t t[6], uint64_t ai, const Fe& b) {
  unsigned __int128 acc = 0;
  for (int j = 0; j < 4; ++j) {
    acc += (unsigned __int128)ai * b.limb[j] + t[j];
    t[j] = uint64_t(acc);
    acc >>= 64;
  }
  acc += t[4];
  t[4] = uint64_t(acc);
  t[5] = uint64_t(acc >> 64);
}

// The P-256 case of montMul. With -p^-1 = 1 mod 2^64 the multiple of p to add is t[0] itself;
// p's low limb 2^64 - 1 turns t[0] + q p0 into q 2^64, its second limb 2^32 - 1 makes that
// carry plus q p1 a shift, and its third limb is zero: one product per round is left.
inline Fe montMulP256(const Fe& a, const Fe& b) {
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    multiplyAccumulate(t, a.limb[i], b);
    const uint64_t q = t[0];
    unsigned __int128 acc = (unsigned __int128)t[1] + ((unsigned __int128)q << 32);
    t[0] = uint64_t(acc);
    acc >>= 64;
    acc += t[2];
    t[1] = uint64_t(acc);
    acc >>= 64;
    acc += (unsigned __int128)q * kP256Prime.limb[3] + t[3];
    t[2] = uint64_t(acc);
    acc >>= 64;
    acc += t[4];
    t[3] = uint64_t(acc);
    t[4] = t[5] + uint64_t(acc >> 64);
  }
  return subtractPrimeIfAbove(Fe{{t[0], t[1], t[2], t[3]}}, t[4], kP256Prime);
}

// a * b / R mod p for a, b below p (coarsely integrated operand scanning).
inline Fe montMul(const Fe& a, const Fe& b, const Montgomery& m) {
  if (m.isP256) return montMulP256(a, b);
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    multiplyAccumulate(t, a.limb[i], b);
    const uint64_t q = t[0] * m.negInverse;
    unsigned __int128 acc = (unsigned __int128)q * m.prime.limb[0] + t[0];
    acc >>= 64;
    for (int j = 1; j < 4; ++j) {
      acc += (unsigned __int128)q * m.prime.limb[j] + t[j];
      t[j - 1] = uint64_t(acc);
      acc >>= 64;
    }
    acc += t[4];
    t[3] = uint64_t(acc);
    t[4] = t[5] + uint64_t(acc >> 64);
  }
  return subtractPrimeIfAbove(Fe{{t[0], t[1], t[2], t[3]}}, t[4], m.prime);
}

inline Fe montSqr(const Fe& a, const Montgomery& m) { return montMul(a, a, m); }

// a below p into Montgomery form and back.
inline Fe toMontgomery(const Fe& a, const Montgomery& m) { return montMul(a, m.rSquared, m); }
inline Fe fromMontgomery(const Fe& a, const Montgomery& m) {
  return montMul(a, Fe{{1, 0, 0, 0}}, m);
}

// a^(p-2) in Montgomery form (0 for 0), left to right over the public exponent, so that the
// same squarings and multiplications run for every a.
inline Fe invert(const Fe& a, const Montgomery& m) {
  Fe exponent;
  subtractWords(exponent, m.prime, Fe{{2, 0, 0, 0}});
  Fe result = m.rModP;
  for (int bit = 255; bit >= 0; --bit) {
    result = montSqr(result, m);
    if ((exponent.limb[bit / 64] >> (bit % 64)) & 1) result = montMul(result, a, m);
  }
  return result;
}

}  // namespace field256
