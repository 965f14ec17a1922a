/*
 * Implements the brainpool entry points on top of the shared field256 and curve256 code.
 * scalarMultiply maps the (0, 0) encoding of infinity onto the curve's own infinity with a mask
 * select, hands the work to curve256::multiply, then cleanses what came from the scalar. pointAdd
 * uses local Jacobian formulas in Montgomery form and returns to affine with one inversion.
 * isOnCurve delegates to curve256. Every helper reads the prime and Montgomery constants through
 * kCurve and kField.
 */
#include "crypto/BrainpoolP256r1.h"

#include <openssl/crypto.h>

#include "crypto/CurvePoint256.h"
#include "crypto/Field256.h"

namespace brainpool {
namespace {

using field256::Fe;
using field256::loadBigEndian;
using field256::storeBigEndian;

// Reads exactly 64 characters as 32 bytes, high nibble first, with no check of length or alphabet;
// only digits and upper-case A–F map correctly. For example, "3F" gives 3·16 + 15 = 0x3F.
Fe fromHex(const char* hex) {
  uint8_t bytes[32];
  auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'A' + 10); };
  for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return loadBigEndian(bytes);
}

// Built during static initialization. kField below binds to its field, so kCurve must stay defined
// before kField in this file.
const curve256::Curve kCurve =
    curve256::makeCurve(fromHex("A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377"),
                        fromHex("7D5A0975FC2C3057EEF67530417AFFE7FB8055C126DC5C6CE94A4B44F330B5D9"),
                        fromHex("26DC5C6CE94A4B44F330B5D9BBD77CBF958416295CF7E1CE6BCCDC18FF8C07B6"));
const field256::Montgomery& kField = kCurve.field;

// These wrappers pin each field operation to this curve's prime; mulMod and sqrMod take and return
// Montgomery-form values.
Fe reduceOnce(const Fe& a) { return field256::reduceOnce(a, kField.prime); }
Fe addMod(const Fe& a, const Fe& b) { return field256::addMod(a, b, kField.prime); }
Fe subMod(const Fe& a, const Fe& b) { return field256::subMod(a, b, kField.prime); }
Fe mulMod(const Fe& a, const Fe& b) { return field256::montMul(a, b, kField); }
Fe sqrMod(const Fe& a) { return field256::montSqr(a, kField); }
// Small multiples come from repeated modular additions: times8 is three doublings, a → 2a → 4a →
// 8a.
Fe times2(const Fe& a) { return addMod(a, a); }
Fe times3(const Fe& a) { return addMod(times2(a), a); }
Fe times8(const Fe& a) { return times2(times2(times2(a))); }

// The sum of two given points keeps its Jacobian formulas with their special cases: its inputs
// are public points, and an all-zero input stays an ordinary pair of coordinates there. Values
// are in Montgomery form; Z = 0 is the point at infinity.
struct Jacobian {
  Fe x, y, z;
};

// General-a doubling: S = 4XY², M = 3X² + aZ⁴, X' = M² − 2S, Y' = M(S − X') − 8Y⁴, Z' = 2YZ.
Jacobian doubleJacobian(const Jacobian& p) {
  if (field256::isZero(p.z)) return p;
  Fe ySquared = sqrMod(p.y);
  Fe s = times2(times2(mulMod(p.x, ySquared)));
  Fe zSquared = sqrMod(p.z);
  Fe m = addMod(times3(sqrMod(p.x)), mulMod(kCurve.a, sqrMod(zSquared)));
  Jacobian r;
  r.x = subMod(sqrMod(m), times2(s));
  r.y = subMod(mulMod(m, subMod(s, r.x)), times8(sqrMod(ySquared)));
  r.z = times2(mulMod(p.y, p.z));
  return r;
}

// Mixed addition with Q's Z taken as one: U2 = x2·Z1², S2 = y2·Z1³, H = U2 − X1, R = S2 − Y1. If H
// = 0 and R = 0, P equals Q and the sum is a doubling. If H = 0 and R ≠ 0, P = −Q and the result
// has Z = 0.
Jacobian addAffine(const Jacobian& p, const Fe& x2, const Fe& y2) {
  if (field256::isZero(p.z)) return Jacobian{x2, y2, kField.rModP};
  Fe z1Squared = sqrMod(p.z);
  Fe u2 = mulMod(x2, z1Squared);
  Fe s2 = mulMod(y2, mulMod(z1Squared, p.z));
  Fe h = subMod(u2, p.x);
  Fe r = subMod(s2, p.y);
  if (field256::isZero(h)) return field256::isZero(r) ? doubleJacobian(p) : Jacobian{{}, kField.rModP, {}};
  Fe hSquared = sqrMod(h);
  Fe hCubed = mulMod(hSquared, h);
  Fe x1HSquared = mulMod(p.x, hSquared);
  Jacobian sum;
  sum.x = subMod(subMod(sqrMod(r), hCubed), times2(x1HSquared));
  sum.y = subMod(mulMod(r, subMod(x1HSquared, sum.x)), mulMod(p.y, hCubed));
  sum.z = mulMod(p.z, h);
  return sum;
}

// Affine x = X/Z² and y = Y/Z³ come from one inversion; each coordinate then leaves Montgomery
// form before it is stored.
void storeJacobian(const Jacobian& p, uint8_t outX[32], uint8_t outY[32]) {
  // The inverse of Z = 0 comes out as 0, which gives the (0, 0) of the point at infinity.
  const Fe w = field256::invert(p.z, kField);
  const Fe wSquared = sqrMod(w);
  storeBigEndian(field256::fromMontgomery(mulMod(p.x, wSquared), kField), outX);
  storeBigEndian(field256::fromMontgomery(mulMod(p.y, mulMod(wSquared, w)), kField), outY);
}

Fe loadMontgomery(const uint8_t bytes[32]) {
  return field256::toMontgomery(reduceOnce(loadBigEndian(bytes)), kField);
}

}  // namespace

void scalarMultiply(const uint8_t px[32], const uint8_t py[32], const uint8_t k[32],
                    uint8_t outX[32], uint8_t outY[32]) {
  const Fe x = reduceOnce(loadBigEndian(px));
  const Fe y = reduceOnce(loadBigEndian(py));
  // (0, 0) is how the point at infinity is written; every multiple of it is itself.
  const field256::Mask atInfinity = field256::isZeroMask(x) & field256::isZeroMask(y);
  const curve256::Point affine = curve256::fromAffine(x, y, kCurve);
  const curve256::Point infinity = curve256::infinity(kCurve);
  // Each coordinate is picked by a mask, not a branch: both candidate points are always built.
  const curve256::Point base{field256::select(atInfinity, infinity.x, affine.x),
                             field256::select(atInfinity, infinity.y, affine.y),
                             field256::select(atInfinity, infinity.z, affine.z)};
  Fe scalar = loadBigEndian(k);
  curve256::Point product = curve256::multiply(base, scalar, kCurve);
  Fe resultX, resultY;
  curve256::toAffine(product, kCurve, resultX, resultY);
  storeBigEndian(resultX, outX);
  storeBigEndian(resultY, outY);
  // Only values derived from the secret scalar are cleansed; the coordinates are public.
  OPENSSL_cleanse(&scalar, sizeof scalar);
  OPENSSL_cleanse(&product, sizeof product);
  OPENSSL_cleanse(&resultX, sizeof resultX);
  OPENSSL_cleanse(&resultY, sizeof resultY);
}

void pointAdd(const uint8_t px[32], const uint8_t py[32], const uint8_t qx[32],
              const uint8_t qy[32], uint8_t outX[32], uint8_t outY[32]) {
  const Jacobian p{loadMontgomery(px), loadMontgomery(py), kField.rModP};
  storeJacobian(addAffine(p, loadMontgomery(qx), loadMontgomery(qy)), outX, outY);
}

bool isOnCurve(const uint8_t xBytes[32], const uint8_t yBytes[32]) {
  return curve256::isOnCurve(loadBigEndian(xBytes), loadBigEndian(yBytes), kCurve);
}

}  // namespace brainpool
