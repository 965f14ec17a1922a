#include "crypto/BrainpoolP256r1.h"

#include <openssl/crypto.h>

#include "crypto/Field256.h"

namespace brainpool {
namespace {

using field256::Fe;
using field256::loadBigEndian;
using field256::storeBigEndian;

// A Jacobian point (x = X/Z^2, y = Y/Z^3); Z = 0 is the point at infinity.
struct Jacobian {
  Fe x, y, z;
};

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

using field256::addWords;
using field256::isEqual;
using field256::isZero;
using field256::subtractWords;

bool isAtLeastPrime(const Fe& a) { return field256::isAtLeast(a, kPrime); }
Fe reduceOnce(const Fe& a) { return field256::reduceOnce(a, kPrime); }
Fe addMod(const Fe& a, const Fe& b) { return field256::addMod(a, b, kPrime); }
Fe subMod(const Fe& a, const Fe& b) { return field256::subMod(a, b, kPrime); }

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
