/*
 * Elliptic-curve point arithmetic over a 256-bit prime field for curves y^2 = x^3 + ax + b, with
 * field values held in Montgomery form by field256. makeCurve converts a and b and precomputes 3b
 * and whether a = -3. Points are projective (X : Y : Z), and additions use complete formulas in
 * one of two variants. multiply uses fixed 4-bit windows: a 16-entry table, a lookup that reads
 * every entry, four Jacobian doublings per window, then one complete addition. Callers enter
 * through fromAffine, leave through toAffine, and can check plain coordinates with isOnCurve.
 */
#include "crypto/CurvePoint256.h"

#include <openssl/crypto.h>

namespace curve256 {
namespace {

using field256::Mask;
using field256::Montgomery;

constexpr int kWindowBits = 4;
// 4-bit windows give 16 table entries and 64 windows over a 256-bit scalar.
constexpr int kTableSize = 1 << kWindowBits;

// Ties every operation to one Montgomery field so the formulas read as algebra. Results stay
// reduced modulo the prime, and the small multiples use additions only.
struct Ops {
  const Montgomery& m;
  Fe mul(const Fe& a, const Fe& b) const { return field256::montMul(a, b, m); }
  Fe add(const Fe& a, const Fe& b) const { return field256::addMod(a, b, m.prime); }
  Fe sub(const Fe& a, const Fe& b) const { return field256::subMod(a, b, m.prime); }
  Fe times3(const Fe& a) const { return add(add(a, a), a); }
  Fe times4(const Fe& a) const { return add(add(a, a), add(a, a)); }
  Fe times8(const Fe& a) const { const Fe four = times4(a); return add(four, four); }
};

Point selectPoint(Mask takeFirst, const Point& first, const Point& second) {
  // Picks coordinate by coordinate; an all-ones takeFirst chooses first.
  return Point{field256::select(takeFirst, first.x, second.x),
               field256::select(takeFirst, first.y, second.y),
               field256::select(takeFirst, first.z, second.z)};
}

// All ones when a == b, for small numbers, without a comparison the compiler could branch on.
Mask equalSmall(uint64_t a, uint64_t b) {
  const uint64_t difference = a ^ b;
  // Equal values give difference 0, and 0 − 1 wraps to all ones, so the top bit is 1. Example: 5
  // and 3 give 6, and 6 − 1 has top bit 0. This holds only while the difference stays below 2^63;
  // digits here stay below 16.
  return field256::maskFromBit((difference - 1) >> 63);
}

// table[digit], reading every entry so that the memory touched does not depend on digit.
Point lookup(const Point table[kTableSize], uint64_t digit) {
  Point chosen = table[0];
  // Starts from table[0], and each later entry replaces the choice only when its index equals
  // digit, so digit 0 keeps the point at infinity.
  for (int i = 1; i < kTableSize; ++i) chosen = selectPoint(equalSmall(uint64_t(i), digit), table[i], chosen);
  return chosen;
}

uint64_t windowAt(const Fe& k, int window) {
  // Window w covers bits 4w to 4w+3. Because 64 is a multiple of 4, a window never straddles two
  // limbs. Example: window 17 starts at bit 68, which is limb 1 shifted right by 4.
  const int bit = window * kWindowBits;
  return (k.limb[bit / 64] >> (bit % 64)) & (kTableSize - 1);
}

// The doublings between two additions run in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), whose
// doubling takes fewer multiplications than the complete one. On a prime-order curve no point
// but the point at infinity doubles into an exceptional case, and that one keeps Z = 0.
struct Jacobian {
  Fe x, y, z;
};

Jacobian toJacobian(const Point& p, const Curve& curve) {
  const Ops f{curve.field};
  // Projective x = X/Z becomes Jacobian (XZ, YZ^2, Z): XZ/Z^2 = X/Z and YZ^2/Z^3 = Y/Z.
  return Jacobian{f.mul(p.x, p.z), f.mul(p.y, f.mul(p.z, p.z)), p.z};
}

// Any Z = 0 comes back as the complete formulas' (0 : 1 : 0).
Point toProjective(const Jacobian& p, const Curve& curve) {
  const Ops f{curve.field};
  // (X, Y, Z) becomes (XZ, Y, Z^3), since XZ/Z^3 = X/Z^2 and Y/Z^3 is unchanged; the select then
  // replaces any Z = 0 result.
  const Point converted{f.mul(p.x, p.z), p.y, f.mul(p.z, f.mul(p.z, p.z))};
  return selectPoint(field256::isZeroMask(p.z), infinity(curve), converted);
}

// S = 4 X Y^2, M = 3 X^2 + a Z^4 (for a = -3: 3 (X - Z^2)(X + Z^2)), X' = M^2 - 2 S,
// Y' = M (S - X') - 8 Y^4, Z' = 2 Y Z.
Jacobian doubleJacobian(const Jacobian& p, const Curve& curve) {
  const Ops f{curve.field};
  const Fe zSquared = f.mul(p.z, p.z);
  const Fe ySquared = f.mul(p.y, p.y);
  const Fe s = f.times4(f.mul(p.x, ySquared));
  Fe m;
  if (curve.aIsMinusThree) {
    // For a = -3, 3X^2 − 3Z^4 factors as 3(X − Z^2)(X + Z^2), which saves multiplications over the
    // general form.
    m = f.times3(f.mul(f.sub(p.x, zSquared), f.add(p.x, zSquared)));
  } else {
    m = f.add(f.times3(f.mul(p.x, p.x)), f.mul(curve.a, f.mul(zSquared, zSquared)));
  }
  Jacobian r;
  r.x = f.sub(f.mul(m, m), f.add(s, s));
  r.y = f.sub(f.mul(m, f.sub(s, r.x)), f.times8(f.mul(ySquared, ySquared)));
  const Fe yz = f.mul(p.y, p.z);
  r.z = f.add(yz, yz);
  return r;
}

// Algorithm 4 of the paper (a = -3), step by step.
Point addMinusThree(const Point& p, const Point& q, const Curve& curve) {
  const Ops f{curve.field};
  // No branch depends on the coordinates: the same sequence serves for P = Q and for either input
  // at infinity. This variant uses b, not threeB.
  Fe t0 = f.mul(p.x, q.x);
  Fe t1 = f.mul(p.y, q.y);
  Fe t2 = f.mul(p.z, q.z);
  Fe t3 = f.add(p.x, p.y);
  Fe t4 = f.add(q.x, q.y);
  t3 = f.mul(t3, t4);
  t4 = f.add(t0, t1);
  t3 = f.sub(t3, t4);
  t4 = f.add(p.y, p.z);
  Fe x3 = f.add(q.y, q.z);
  t4 = f.mul(t4, x3);
  x3 = f.add(t1, t2);
  t4 = f.sub(t4, x3);
  x3 = f.add(p.x, p.z);
  Fe y3 = f.add(q.x, q.z);
  x3 = f.mul(x3, y3);
  y3 = f.add(t0, t2);
  y3 = f.sub(x3, y3);
  Fe z3 = f.mul(curve.b, t2);
  x3 = f.sub(y3, z3);
  z3 = f.add(x3, x3);
  x3 = f.add(x3, z3);
  z3 = f.sub(t1, x3);
  x3 = f.add(t1, x3);
  y3 = f.mul(curve.b, y3);
  t1 = f.add(t2, t2);
  t2 = f.add(t1, t2);
  y3 = f.sub(y3, t2);
  y3 = f.sub(y3, t0);
  t1 = f.add(y3, y3);
  y3 = f.add(t1, y3);
  t1 = f.add(t0, t0);
  t0 = f.add(t1, t0);
  t0 = f.sub(t0, t2);
  t1 = f.mul(t4, y3);
  t2 = f.mul(t0, y3);
  y3 = f.mul(x3, z3);
  y3 = f.add(y3, t2);
  x3 = f.mul(t3, x3);
  x3 = f.sub(x3, t1);
  z3 = f.mul(t4, z3);
  t1 = f.mul(t3, t0);
  z3 = f.add(z3, t1);
  return Point{x3, y3, z3};
}

// Algorithm 1 of the paper (general a), step by step.
Point addGeneral(const Point& p, const Point& q, const Curve& curve) {
  const Ops f{curve.field};
  // The general variant multiplies by both a and threeB.
  Fe t0 = f.mul(p.x, q.x);
  Fe t1 = f.mul(p.y, q.y);
  Fe t2 = f.mul(p.z, q.z);
  Fe t3 = f.add(p.x, p.y);
  Fe t4 = f.add(q.x, q.y);
  t3 = f.mul(t3, t4);
  t4 = f.add(t0, t1);
  t3 = f.sub(t3, t4);
  t4 = f.add(p.x, p.z);
  Fe t5 = f.add(q.x, q.z);
  t4 = f.mul(t4, t5);
  t5 = f.add(t0, t2);
  t4 = f.sub(t4, t5);
  t5 = f.add(p.y, p.z);
  Fe x3 = f.add(q.y, q.z);
  t5 = f.mul(t5, x3);
  x3 = f.add(t1, t2);
  t5 = f.sub(t5, x3);
  Fe z3 = f.mul(curve.a, t4);
  x3 = f.mul(curve.threeB, t2);
  z3 = f.add(x3, z3);
  x3 = f.sub(t1, z3);
  z3 = f.add(t1, z3);
  Fe y3 = f.mul(x3, z3);
  t1 = f.add(t0, t0);
  t1 = f.add(t1, t0);
  t2 = f.mul(curve.a, t2);
  t4 = f.mul(curve.threeB, t4);
  t1 = f.add(t1, t2);
  t2 = f.sub(t0, t2);
  t2 = f.mul(curve.a, t2);
  t4 = f.add(t4, t2);
  t0 = f.mul(t1, t4);
  y3 = f.add(y3, t0);
  t0 = f.mul(t5, t4);
  x3 = f.mul(t3, x3);
  x3 = f.sub(x3, t0);
  t0 = f.mul(t3, t1);
  z3 = f.mul(t5, z3);
  z3 = f.add(z3, t0);
  return Point{x3, y3, z3};
}

}  // namespace

Curve makeCurve(const Fe& prime, const Fe& a, const Fe& b) {
  // a and b arrive in plain form and are converted here; the a = -3 test compares plain a with p −
  // 3.
  Curve curve;
  curve.field = field256::makeMontgomery(prime);
  curve.a = field256::toMontgomery(a, curve.field);
  curve.b = field256::toMontgomery(b, curve.field);
  // threeB is built with additions because b is already in Montgomery form.
  curve.threeB = field256::addMod(field256::addMod(curve.b, curve.b, prime), curve.b, prime);
  Fe minusThree;
  // p − 3 computed as a 256-bit word subtraction.
  field256::subtractWords(minusThree, prime, Fe{{3, 0, 0, 0}});
  curve.aIsMinusThree = field256::isEqual(a, minusThree);
  return curve;
}

bool isOnCurve(const Fe& xPlain, const Fe& yPlain, const Curve& curve) {
  const Montgomery& m = curve.field;
  // Coordinates not below p are refused before conversion. The equation is then checked with both
  // sides in Montgomery form, which preserves equality.
  if (field256::isAtLeast(xPlain, m.prime) || field256::isAtLeast(yPlain, m.prime)) return false;
  const Ops f{m};
  const Fe x = field256::toMontgomery(xPlain, m);
  const Fe y = field256::toMontgomery(yPlain, m);
  const Fe rhs = f.add(f.add(f.mul(f.mul(x, x), x), f.mul(curve.a, x)), curve.b);
  return field256::isEqual(f.mul(y, y), rhs);
}

// (0 : 1 : 0), with 1 written as rModP, the Montgomery form of one.
Point infinity(const Curve& curve) { return Point{Fe{}, curve.field.rModP, Fe{}}; }

Point fromAffine(const Fe& x, const Fe& y, const Curve& curve) {
  // Z = 1 in Montgomery form, so X and Y are the affine values themselves.
  return Point{field256::toMontgomery(x, curve.field), field256::toMontgomery(y, curve.field),
               curve.field.rModP};
}

Point add(const Point& p, const Point& q, const Curve& curve) {
  // The choice depends only on the curve, never on the points.
  return curve.aIsMinusThree ? addMinusThree(p, q, curve) : addGeneral(p, q, curve);
}

Point multiply(const Point& p, const Fe& k, const Curve& curve) {
  Point table[kTableSize];
  table[0] = infinity(curve);
  // table[i] = i·P, built by repeated addition, with table[0] the point at infinity.
  for (int i = 1; i < kTableSize; ++i) table[i] = add(table[i - 1], p, curve);

  constexpr int kWindows = 256 / kWindowBits;
  // The top window loads the accumulator directly, and every lower window then shifts it left by
  // four bits. Example: last windows 2 and 5 give 2P, then 32P + 5P = 37P. All 64 windows run
  // whatever the scalar's leading zeros.
  Point accumulator = lookup(table, windowAt(k, kWindows - 1));
  for (int window = kWindows - 2; window >= 0; --window) {
    Jacobian doubled = toJacobian(accumulator, curve);
    for (int i = 0; i < kWindowBits; ++i) doubled = doubleJacobian(doubled, curve);
    accumulator = add(toProjective(doubled, curve), lookup(table, windowAt(k, window)), curve);
    // Clears the Jacobian intermediate after each window.
    OPENSSL_cleanse(&doubled, sizeof doubled);
  }
  return accumulator;
}

void toAffine(const Point& p, const Curve& curve, Fe& x, Fe& y) {
  // Divides X and Y by Z, not by a power of Z, because Point is projective, and returns plain
  // (non-Montgomery) coordinates.
  const Fe zInverse = field256::invert(p.z, curve.field);
  x = field256::fromMontgomery(field256::montMul(p.x, zInverse, curve.field), curve.field);
  y = field256::fromMontgomery(field256::montMul(p.y, zInverse, curve.field), curve.field);
}

}  // namespace curve256
