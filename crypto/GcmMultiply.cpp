/*
 * Multiplies two 128-bit blocks in GF(2^128) as GCM defines it, in two ways that give the same
 * 16-byte result: a portable bit-serial loop and, on x86-64 with GCC-style compilers, a PCLMULQDQ
 * routine whose use acceleratedAvailable allows. Blocks are byte strings in GCM's bit order, where
 * the first bit of the first byte is the lowest power of the field.
 */
#include "crypto/GcmMultiply.h"

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELQOR_GCM_PCLMUL 1
#endif

namespace gcm_multiply {
namespace {

// Reads eight bytes with the first byte most significant, so the first bit of the block ends up as
// bit 63 of x0.
uint64_t loadBigEndian(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void storeBigEndian(uint64_t value, unsigned char* bytes) {
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

}  // namespace

void portable(const unsigned char* x, const unsigned char* y, unsigned char* result) {
  // Masks instead of branches, so that the time does not depend on the bits of the hash subkey.
  const uint64_t x0 = loadBigEndian(x), x1 = loadBigEndian(x + 8);
  uint64_t v0 = loadBigEndian(y), v1 = loadBigEndian(y + 8);
  uint64_t z0 = 0, z1 = 0;
  // Walks x from its first bit (bit 63 of x0) to its last (bit 0 of x1). Each set bit XORs the
  // current v into z. Then v is multiplied by the field's x, which is a one-bit right shift across
  // both halves.
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = i < 64 ? (x0 >> (63 - i)) & 1 : (x1 >> (127 - i)) & 1;
    const uint64_t take = 0 - bit;
    z0 ^= v0 & take;
    z1 ^= v1 & take;
    // When the bit shifted out of v1 was set, the shift is reduced by XORing R, which is 11100001
    // followed by 120 zero bits, into the top of v0.
    const uint64_t dropped = 0 - (v1 & 1);
    v1 = (v1 >> 1) | (v0 << 63);
    v0 = (v0 >> 1) ^ (dropped & 0xE100000000000000ULL);
  }
  storeBigEndian(z0, result);
  storeBigEndian(z1, result + 8);
}

#ifdef VELQOR_GCM_PCLMUL

// Checked once and kept in a function-local static. SSSE3 is needed for the byte shuffle and
// PCLMUL for the multiplications.
bool acceleratedAvailable() {
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return available;
}

// Carry-less multiplication with the shift-and-reduce of Gueron and Kounavis ("Intel Carry-Less
// Multiplication Instruction and its Usage for Computing the GCM Mode"), on byte-reversed blocks.
__attribute__((target("pclmul,ssse3"))) void accelerated(const unsigned char* x, const unsigned char* y,
                                                        unsigned char* result) {
  // Reversing the bytes turns each block into a little-endian 128-bit integer, so its 64-bit
  // halves can go straight into the carry-less multiply.
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)), reverse);
  const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)), reverse);

  // Schoolbook product of the 64-bit halves: the low and high products plus the two cross
  // products. The cross products' sum straddles the middle and is split between low and high by
  // 8-byte shifts.
  __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
  low = _mm_xor_si128(low, _mm_slli_si128(middle, 8));
  high = _mm_xor_si128(high, _mm_srli_si128(middle, 8));

  // The operands are bit-reflected: shift the 256-bit product left by one bit.
  __m128i lowCarry = _mm_srli_epi32(low, 31);
  __m128i highCarry = _mm_srli_epi32(high, 31);
  low = _mm_slli_epi32(low, 1);
  high = _mm_slli_epi32(high, 1);
  // Each 32-bit lane's shifted-out top bit moves into the next lane up, and the top lane of low
  // carries into the bottom lane of high.
  const __m128i crossCarry = _mm_srli_si128(lowCarry, 12);
  highCarry = _mm_slli_si128(highCarry, 4);
  lowCarry = _mm_slli_si128(lowCarry, 4);
  low = _mm_or_si128(low, lowCarry);
  high = _mm_or_si128(high, highCarry);
  high = _mm_or_si128(high, crossCarry);

  // Reduction modulo x^128 + x^7 + x^2 + x + 1.
  __m128i fold = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(low, 31), _mm_slli_epi32(low, 30)),
                               _mm_slli_epi32(low, 25));
  const __m128i foldRest = _mm_srli_si128(fold, 4);
  fold = _mm_slli_si128(fold, 12);
  low = _mm_xor_si128(low, fold);
  // In the second phase, the right shifts by 1, 2 and 7 pair with the x, x^2 and x^7 terms. They
  // finish folding the low half into high, which then holds the reduced product.
  __m128i second = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(low, 1), _mm_srli_epi32(low, 2)),
                                 _mm_srli_epi32(low, 7));
  second = _mm_xor_si128(second, foldRest);
  low = _mm_xor_si128(low, second);
  high = _mm_xor_si128(high, low);

  // Reverses the bytes back into GCM order.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(result), _mm_shuffle_epi8(high, reverse));
}

#else

// Without the intrinsics, accelerated still returns the correct product by calling portable.
bool acceleratedAvailable() { return false; }
void accelerated(const unsigned char* x, const unsigned char* y, unsigned char* result) { portable(x, y, result); }

#endif

}  // namespace gcm_multiply
