#include "crypto/EccP256.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "crypto/CurvePoint256.h"
#include "crypto/Field256.h"

namespace {

using field256::Fe;

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1, a = -3, b as published (FIPS 186-4, D.1.2.3).
const Fe& kPrime = field256::kP256Prime;
const Fe kMinusThree = {{0xFFFFFFFFFFFFFFFC, 0x00000000FFFFFFFF, 0x0000000000000000, 0xFFFFFFFF00000001}};
const Fe kCurveB = {{0x3BCE3C3E27D2604B, 0x651D06B0CC53B0F6, 0xB3EBBD55769886BC, 0x5AC635D8AA3A93E7}};

const curve256::Curve kCurve = curve256::makeCurve(kPrime, kMinusThree, kCurveB);

// dest = source where take is all ones, dest unchanged where it is zero, the same stores either way.
void copyIf(field256::Mask take, unsigned char* dest, const unsigned char* source, size_t length) {
  const unsigned char byteMask = static_cast<unsigned char>(take);
  for (size_t i = 0; i < length; ++i)
    dest[i] = static_cast<unsigned char>((source[i] & byteMask) | (dest[i] & ~byteMask));
}

}  // namespace

bool ecdhRawP256(const unsigned char* privateScalar, const unsigned char* peerPoint,
                 unsigned char* sharedX) {
  if (privateScalar == nullptr || peerPoint == nullptr || sharedX == nullptr) return false;
  const Fe peerX = field256::loadBigEndian(peerPoint);
  const Fe peerY = field256::loadBigEndian(peerPoint + 32);
  // A point off the curve would let a peer learn the scalar modulo small orders.
  if (!curve256::isOnCurve(peerX, peerY, kCurve)) return false;

  Fe d = field256::loadBigEndian(privateScalar);
  curve256::Point product = curve256::multiply(curve256::fromAffine(peerX, peerY, kCurve), d, kCurve);
  // A zero scalar, like any multiple of the group order, ends at the point at infinity.
  const field256::Mask found = ~field256::isZeroMask(product.z);
  Fe x, y;
  curve256::toAffine(product, kCurve, x, y);
  unsigned char xBytes[32];
  field256::storeBigEndian(x, xBytes);
  copyIf(found, sharedX, xBytes, sizeof xBytes);

  OPENSSL_cleanse(&d, sizeof d);
  OPENSSL_cleanse(&product, sizeof product);
  OPENSSL_cleanse(&x, sizeof x);
  OPENSSL_cleanse(&y, sizeof y);
  OPENSSL_cleanse(xBytes, sizeof xBytes);
  return (found & 1) != 0;
}
