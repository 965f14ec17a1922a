#include "crypto/EccP256.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "crypto/Field256.h"

namespace {

using field256::Fe;

// A Jacobian point (x = X/Z^2, y = Y/Z^3); Z = 0 is the point at infinity.
struct Jacobian {
  Fe x, y, z;
};

const Fe kPrime = {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000000,
                    0x00000001, 0xFFFFFFFF}};
const Fe kPrimeMinusTwo = {{0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000000,
                            0x00000000, 0x00000001, 0xFFFFFFFF}};
const Fe kCurveB = {{0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0, 0x769886BC, 0xB3EBBD55,
                     0xAA3A93E7, 0x5AC635D8}};

using field256::addWords;
using field256::isEqual;
using field256::isZero;
using field256::loadBigEndian;
using field256::storeBigEndian;
using field256::subtractWords;

bool isAtLeastPrime(const Fe& a) { return field256::isAtLeast(a, kPrime); }
Fe reduceOnce(const Fe& a) { return field256::reduceOnce(a, kPrime); }
Fe addMod(const Fe& a, const Fe& b) { return field256::addMod(a, b, kPrime); }
Fe subMod(const Fe& a, const Fe& b) { return field256::subMod(a, b, kPrime); }

Fe term(uint32_t w7, uint32_t w6, uint32_t w5, uint32_t w4, uint32_t w3, uint32_t w2,
        uint32_t w1, uint32_t w0) {
  return reduceOnce(Fe{{w0, w1, w2, w3, w4, w5, w6, w7}});
}

// The NIST fast reduction of a 512-bit product (FIPS 186-4, D.2.3):
// T + 2 S1 + 2 S2 + S3 + S4 - D1 - D2 - D3 - D4.
Fe reduceProduct(const uint32_t c[16]) {
  const Fe t = term(c[7], c[6], c[5], c[4], c[3], c[2], c[1], c[0]);
  const Fe s1 = term(c[15], c[14], c[13], c[12], c[11], 0, 0, 0);
  const Fe s2 = term(0, c[15], c[14], c[13], c[12], 0, 0, 0);
  const Fe s3 = term(c[15], c[14], 0, 0, 0, c[10], c[9], c[8]);
  const Fe s4 = term(c[8], c[13], c[15], c[14], c[13], c[11], c[10], c[9]);
  const Fe d1 = term(c[10], c[8], 0, 0, 0, c[13], c[12], c[11]);
  const Fe d2 = term(c[11], c[9], 0, 0, c[15], c[14], c[13], c[12]);
  const Fe d3 = term(c[12], 0, c[10], c[9], c[8], c[15], c[14], c[13]);
  const Fe d4 = term(c[13], 0, c[11], c[10], c[9], 0, c[15], c[14]);
  Fe r = t;
  r = addMod(r, s1);
  r = addMod(r, s1);
  r = addMod(r, s2);
  r = addMod(r, s2);
  r = addMod(r, s3);
  r = addMod(r, s4);
  r = subMod(r, d1);
  r = subMod(r, d2);
  r = subMod(r, d3);
  r = subMod(r, d4);
  return r;
}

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
  return reduceProduct(product);
}

Fe sqrMod(const Fe& a) { return mulMod(a, a); }

// z^(p-2), right to left over the exponent's bits.
Fe invMod(const Fe& z) {
  Fe result{{1, 0, 0, 0, 0, 0, 0, 0}};
  Fe base = z;
  for (int word = 0; word < 8; ++word) {
    for (int bit = 0; bit < 32; ++bit) {
      if ((kPrimeMinusTwo.w[word] >> bit) & 1) result = mulMod(result, base);
      base = sqrMod(base);
    }
  }
  OPENSSL_cleanse(&base, sizeof base);
  return result;
}

// y^2 = x^3 - 3x + b with both coordinates reduced.
bool isOnCurve(const Fe& x, const Fe& y) {
  if (isAtLeastPrime(x) || isAtLeastPrime(y)) return false;
  Fe threeX = addMod(addMod(x, x), x);
  Fe rhs = addMod(subMod(mulMod(sqrMod(x), x), threeX), kCurveB);
  return isEqual(sqrMod(y), rhs);
}

const Jacobian kInfinity = {};

// Doubling for a = -3 (the point at infinity stays itself).
Jacobian doublePoint(const Jacobian& p) {
  if (isZero(p.z)) return kInfinity;
  Fe delta = sqrMod(p.z);
  Fe gamma = sqrMod(p.y);
  Fe beta = mulMod(p.x, gamma);
  Fe alpha = mulMod(subMod(p.x, delta), addMod(p.x, delta));
  alpha = addMod(addMod(alpha, alpha), alpha);
  Fe fourBeta = addMod(beta, beta);
  fourBeta = addMod(fourBeta, fourBeta);
  Fe eightBeta = addMod(fourBeta, fourBeta);
  Jacobian r;
  r.x = subMod(sqrMod(alpha), eightBeta);
  Fe yPlusZ = addMod(p.y, p.z);
  r.z = subMod(subMod(sqrMod(yPlusZ), gamma), delta);
  Fe gammaSquared = sqrMod(gamma);
  Fe eightGammaSquared = addMod(gammaSquared, gammaSquared);
  eightGammaSquared = addMod(eightGammaSquared, eightGammaSquared);
  eightGammaSquared = addMod(eightGammaSquared, eightGammaSquared);
  r.y = subMod(mulMod(alpha, subMod(fourBeta, r.x)), eightGammaSquared);
  return r;
}

Jacobian addPoints(const Jacobian& p, const Jacobian& q) {
  if (isZero(p.z)) return q;
  if (isZero(q.z)) return p;
  Fe z1Squared = sqrMod(p.z);
  Fe z2Squared = sqrMod(q.z);
  Fe u1 = mulMod(p.x, z2Squared);
  Fe u2 = mulMod(q.x, z1Squared);
  Fe s1 = mulMod(p.y, mulMod(z2Squared, q.z));
  Fe s2 = mulMod(q.y, mulMod(z1Squared, p.z));
  if (isEqual(u1, u2)) {
    if (!isEqual(s1, s2)) return kInfinity;
    return doublePoint(p);
  }
  Fe h = subMod(u2, u1);
  Fe r = subMod(s2, s1);
  Fe hSquared = sqrMod(h);
  Fe hCubed = mulMod(hSquared, h);
  Fe u1HSquared = mulMod(u1, hSquared);
  Jacobian sum;
  sum.x = subMod(subMod(sqrMod(r), hCubed), addMod(u1HSquared, u1HSquared));
  sum.y = subMod(mulMod(r, subMod(u1HSquared, sum.x)), mulMod(s1, hCubed));
  sum.z = mulMod(mulMod(p.z, q.z), h);
  return sum;
}

}  // namespace

bool ecdhRawP256(const unsigned char* privateScalar, const unsigned char* peerPoint,
                 unsigned char* sharedX) {
  if (privateScalar == nullptr || peerPoint == nullptr || sharedX == nullptr) return false;
  Fe d = loadBigEndian(privateScalar);
  if (isZero(d)) return false;
  Jacobian q;
  q.x = loadBigEndian(peerPoint);
  q.y = loadBigEndian(peerPoint + 32);
  q.z = Fe{{1, 0, 0, 0, 0, 0, 0, 0}};
  // A point off the curve would let a peer learn the scalar modulo small orders.
  if (!isOnCurve(q.x, q.y)) {
    OPENSSL_cleanse(&d, sizeof d);
    return false;
  }
  Jacobian r = kInfinity;
  for (int word = 0; word < 8; ++word) {
    for (int bit = 0; bit < 32; ++bit) {
      if ((d.w[word] >> bit) & 1) r = addPoints(r, q);
      q = doublePoint(q);
    }
  }
  OPENSSL_cleanse(&d, sizeof d);
  if (isZero(r.z)) return false;
  Fe zInverse = invMod(r.z);
  Fe x = mulMod(r.x, sqrMod(zInverse));
  storeBigEndian(x, sharedX);
  OPENSSL_cleanse(&r, sizeof r);
  OPENSSL_cleanse(&zInverse, sizeof zInverse);
  OPENSSL_cleanse(&x, sizeof x);
  return true;
}
