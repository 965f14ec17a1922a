#include "crypto/BrainpoolP256r1.h"

#include <openssl/crypto.h>

namespace brainpool {
namespace {

// A field element: eight 32-bit words, least significant first.
struct Fe {
  uint32_t w[8];
};

// A Jacobian point (x = X/Z^2, y = Y/Z^3); Z = 0 is the point at infinity.
struct Jacobian {
  Fe x, y, z;
};

Fe loadBigEndian(const uint8_t* bytes) {
  Fe fe{};
  for (int word = 0; word < 8; ++word) {
    const uint8_t* p = bytes + 28 - 4 * word;
    fe.w[word] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  return fe;
}

void storeBigEndian(const Fe& fe, uint8_t* bytes) {
  for (int word = 0; word < 8; ++word) {
    uint8_t* p = bytes + 28 - 4 * word;
    p[0] = uint8_t(fe.w[word] >> 24);
    p[1] = uint8_t(fe.w[word] >> 16);
    p[2] = uint8_t(fe.w[word] >> 8);
    p[3] = uint8_t(fe.w[word]);
  }
}

Fe fromHex(const char* hex) {
  uint8_t bytes[32];
  auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'A' + 10); };
  for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return loadBigEndian(bytes);
}

const Fe kPrime = fromHex("A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377");
const Fe kPrimeMinusTwo =
    fromHex("A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5375");
const Fe kCurveA = fromHex("7D5A0975FC2C3057EEF67530417AFFE7FB8055C126DC5C6CE94A4B44F330B5D9");
const Fe kCurveB = fromHex("26DC5C6CE94A4B44F330B5D9BBD77CBF958416295CF7E1CE6BCCDC18FF8C07B6");
const Fe kOne = {{1, 0, 0, 0, 0, 0, 0, 0}};

bool isZero(const Fe& a) {
  uint32_t bits = 0;
  for (uint32_t word : a.w) bits |= word;
  return bits == 0;
}

bool isEqual(const Fe& a, const Fe& b) {
  for (int i = 0; i < 8; ++i)
    if (a.w[i] != b.w[i]) return false;
  return true;
}

bool isAtLeastPrime(const Fe& a) {
  for (int i = 7; i >= 0; --i) {
    if (a.w[i] != kPrime.w[i]) return a.w[i] > kPrime.w[i];
  }
  return true;
}

uint32_t subtractWords(Fe& r, const Fe& a, const Fe& b) {
  int64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    int64_t diff = int64_t(a.w[i]) - b.w[i] - borrow;
    borrow = diff < 0 ? 1 : 0;
    r.w[i] = uint32_t(diff);
  }
  return uint32_t(borrow);
}

uint32_t addWords(Fe& r, const Fe& a, const Fe& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t sum = uint64_t(a.w[i]) + b.w[i] + carry;
    r.w[i] = uint32_t(sum);
    carry = sum >> 32;
  }
  return uint32_t(carry);
}

// Any 256-bit value is below 2p, so one subtraction brings it into the field.
Fe reduceOnce(const Fe& a) {
  Fe r = a;
  if (isAtLeastPrime(r)) subtractWords(r, r, kPrime);
  return r;
}

Fe addMod(const Fe& a, const Fe& b) {
  Fe r;
  uint32_t carry = addWords(r, a, b);
  if (carry || isAtLeastPrime(r)) subtractWords(r, r, kPrime);
  return r;
}

Fe subMod(const Fe& a, const Fe& b) {
  Fe r;
  if (subtractWords(r, a, b)) addWords(r, r, kPrime);
  return r;
}

// The 512-bit product reduced one bit at a time: the remainder stays below p, so after each
// shift a single subtraction keeps it there.
Fe mulMod(const Fe& a, const Fe& b) {
  uint32_t product[16] = {0};
  for (int i = 0; i < 8; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 8; ++j) {
      uint64_t cell = uint64_t(a.w[i]) * b.w[j] + product[i + j] + carry;
      product[i + j] = uint32_t(cell);
      carry = cell >> 32;
    }
    product[i + 8] = uint32_t(carry);
  }
  Fe remainder{};
  for (int bit = 511; bit >= 0; --bit) {
    uint32_t overflow = remainder.w[7] >> 31;
    for (int i = 7; i > 0; --i) remainder.w[i] = (remainder.w[i] << 1) | (remainder.w[i - 1] >> 31);
    remainder.w[0] = (remainder.w[0] << 1) | ((product[bit / 32] >> (bit % 32)) & 1);
    if (overflow || isAtLeastPrime(remainder)) subtractWords(remainder, remainder, kPrime);
  }
  OPENSSL_cleanse(product, sizeof product);
  return remainder;
}

Fe sqrMod(const Fe& a) { return mulMod(a, a); }

// z^(p-2), left to right over the exponent's 256 bits.
Fe invMod(const Fe& z) {
  Fe result = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    result = sqrMod(result);
    if ((kPrimeMinusTwo.w[bit / 32] >> (bit % 32)) & 1) result = mulMod(result, z);
  }
  return result;
}

Fe times2(const Fe& a) { return addMod(a, a); }
Fe times3(const Fe& a) { return addMod(times2(a), a); }
Fe times8(const Fe& a) { return times2(times2(times2(a))); }

const Jacobian kInfinity = {{}, kOne, {}};

// Doubling for a general a; the point at infinity stays itself.
Jacobian doublePoint(const Jacobian& p) {
  if (isZero(p.z)) return p;
  Fe ySquared = sqrMod(p.y);
  Fe s = times2(times2(mulMod(p.x, ySquared)));
  Fe zSquared = sqrMod(p.z);
  Fe m = addMod(times3(sqrMod(p.x)), mulMod(kCurveA, sqrMod(zSquared)));
  Jacobian r;
  r.x = subMod(sqrMod(m), times2(s));
  r.y = subMod(mulMod(m, subMod(s, r.x)), times8(sqrMod(ySquared)));
  r.z = times2(mulMod(p.y, p.z));
  return r;
}

// Jacobian plus affine.
Jacobian addAffine(const Jacobian& p, const Fe& x2, const Fe& y2) {
  if (isZero(p.z)) return Jacobian{x2, y2, kOne};
  Fe z1Squared = sqrMod(p.z);
  Fe u2 = mulMod(x2, z1Squared);
  Fe s2 = mulMod(y2, mulMod(z1Squared, p.z));
  Fe h = subMod(u2, p.x);
  Fe r = subMod(s2, p.y);
  if (isZero(h)) return isZero(r) ? doublePoint(p) : kInfinity;
  Fe hSquared = sqrMod(h);
  Fe hCubed = mulMod(hSquared, h);
  Fe x1HSquared = mulMod(p.x, hSquared);
  Jacobian sum;
  sum.x = subMod(subMod(sqrMod(r), hCubed), times2(x1HSquared));
  sum.y = subMod(mulMod(r, subMod(x1HSquared, sum.x)), mulMod(p.y, hCubed));
  sum.z = mulMod(p.z, h);
  return sum;
}

void storeAffine(const Jacobian& p, uint8_t outX[32], uint8_t outY[32]) {
  Fe x{}, y{};
  if (!isZero(p.z)) {
    Fe w = invMod(p.z);
    Fe wSquared = sqrMod(w);
    x = mulMod(p.x, wSquared);
    y = mulMod(p.y, mulMod(wSquared, w));
  }
  storeBigEndian(x, outX);
  storeBigEndian(y, outY);
}

}  // namespace

void scalarMultiply(const uint8_t px[32], const uint8_t py[32], const uint8_t k[32],
                    uint8_t outX[32], uint8_t outY[32]) {
  const Fe x = reduceOnce(loadBigEndian(px));
  const Fe y = reduceOnce(loadBigEndian(py));
  Fe scalar = loadBigEndian(k);
  Jacobian accumulator = kInfinity;
  bool started = false;
  for (int bit = 255; bit >= 0; --bit) {
    bool set = (scalar.w[bit / 32] >> (bit % 32)) & 1;
    if (!started) {
      if (set) accumulator = Jacobian{x, y, kOne};
      started = set;
      continue;
    }
    accumulator = doublePoint(accumulator);
    if (set) accumulator = addAffine(accumulator, x, y);
  }
  storeAffine(accumulator, outX, outY);
  OPENSSL_cleanse(&scalar, sizeof scalar);
  OPENSSL_cleanse(&accumulator, sizeof accumulator);
}

void pointAdd(const uint8_t px[32], const uint8_t py[32], const uint8_t qx[32],
              const uint8_t qy[32], uint8_t outX[32], uint8_t outY[32]) {
  Jacobian p{reduceOnce(loadBigEndian(px)), reduceOnce(loadBigEndian(py)), kOne};
  storeAffine(addAffine(p, reduceOnce(loadBigEndian(qx)), reduceOnce(loadBigEndian(qy))), outX,
              outY);
}

bool isOnCurve(const uint8_t xBytes[32], const uint8_t yBytes[32]) {
  Fe x = loadBigEndian(xBytes);
  Fe y = loadBigEndian(yBytes);
  if (isAtLeastPrime(x) || isAtLeastPrime(y)) return false;
  Fe rhs = addMod(addMod(mulMod(sqrMod(x), x), mulMod(kCurveA, x)), kCurveB);
  return isEqual(sqrMod(y), rhs);
}

}  // namespace brainpool
