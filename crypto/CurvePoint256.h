#pragma once
// Points of a prime-order short Weierstrass curve y^2 = x^3 + a x + b over a 256-bit field, with
// the complete projective formulas of Renes, Costello and Batina (2015): one addition formula
// covers doubling, the point at infinity and a point plus its negation, so a scalar
// multiplication runs the same operations whatever the scalar and the intermediate points are.
// Both own curves (P-256 and brainpoolP256r1) have prime order, which the formulas need.
#include "crypto/Field256.h"

namespace curve256 {

using field256::Fe;

struct Curve {
  field256::Montgomery field;
  Fe a;       // Montgomery form
  Fe b;       // Montgomery form
  Fe threeB;  // 3 b, Montgomery form
  bool aIsMinusThree;  // picks the formulas with fewer multiplications
};

// Builds the curve from a, b and p as plain numbers.
Curve makeCurve(const Fe& prime, const Fe& a, const Fe& b);

// Projective (X : Y : Z) with x = X/Z, y = Y/Z, coordinates in Montgomery form; the point at
// infinity is (0 : 1 : 0).
struct Point {
  Fe x, y, z;
};

// True when x and y are below p and y^2 = x^3 + a x + b (plain numbers; public inputs only).
bool isOnCurve(const Fe& x, const Fe& y, const Curve& curve);

Point infinity(const Curve& curve);
// The affine point (x, y), plain numbers below p.
Point fromAffine(const Fe& x, const Fe& y, const Curve& curve);

Point add(const Point& p, const Point& q, const Curve& curve);

// k P for the 256-bit plain number k (not reduced modulo the group order), in 4-bit windows from
// the top: four doublings, then the complete addition of the window's multiple of P, read from a
// table by touching every entry. The same operations run for every k, zero included.
Point multiply(const Point& p, const Fe& k, const Curve& curve);

// The affine coordinates as plain numbers; the point at infinity gives (0, 0).
void toAffine(const Point& p, const Curve& curve, Fe& x, Fe& y);

}  // namespace curve256
