// The brainpoolP256r1 members of CryptoECC: argument checks around the curve arithmetic.
#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/BrainpoolP256r1.h"
#include "crypto/CryptoECC.h"

namespace {

constexpr size_t kCoordinateLength = 32;
constexpr size_t kUncompressedPointLength = 65;
constexpr unsigned char kUncompressedPrefix = 0x04;

// Each coordinate must be exactly 32 bytes; shorter big-endian values are not padded here.
bool hasCoordinates(const EcPoint& point) {
  return point.x.size() == kCoordinateLength && point.y.size() == kCoordinateLength;
}

// Reads exactly 32 bytes from each pointer.
EcPoint makePoint(const unsigned char* x, const unsigned char* y) {
  return EcPoint{std::vector<unsigned char>(x, x + kCoordinateLength),
                 std::vector<unsigned char>(y, y + kCoordinateLength)};
}

}  // namespace

EcPoint CryptoECC::eccScalarMultiply(EcPoint& point, std::vector<unsigned char>& scalar) {
  // A refused input gives an EcPoint with empty vectors, as the header describes.
  if (!hasCoordinates(point) || scalar.empty()) return EcPoint{};
  unsigned char k[kCoordinateLength] = {0};
  const size_t used = std::min(scalar.size(), kCoordinateLength);
  // The scalar is right-aligned in k. For example, a 20-byte scalar fills k[12..31] with zeros
  // before it; a 40-byte scalar contributes only its first 32 bytes.
  std::copy(scalar.begin(), scalar.begin() + used, k + kCoordinateLength - used);
  unsigned char x[kCoordinateLength];
  unsigned char y[kCoordinateLength];
  brainpool::scalarMultiply(point.x.data(), point.y.data(), k, x, y);
  // The padded copy of the scalar is cleared once the multiplication is done; the caller's vector
  // is left as it was.
  OPENSSL_cleanse(k, sizeof k);
  return makePoint(x, y);
}

EcPoint CryptoECC::eccPointAdd(EcPoint& p, EcPoint& q) {
  if (!hasCoordinates(p) || !hasCoordinates(q)) return EcPoint{};
  unsigned char x[kCoordinateLength];
  unsigned char y[kCoordinateLength];
  brainpool::pointAdd(p.x.data(), p.y.data(), q.x.data(), q.y.data(), x, y);
  return makePoint(x, y);
}

std::vector<unsigned char> CryptoECC::eccSharedSecret(std::vector<unsigned char>& peerPoint,
                                                      std::vector<unsigned char> privateScalar) {
  std::vector<unsigned char> secret;
  // Requires a 65-byte point with the 0x04 prefix and a 32-byte scalar. Anything else leaves
  // secret empty.
  if (peerPoint.size() == kUncompressedPointLength && peerPoint[0] == kUncompressedPrefix &&
      privateScalar.size() == kCoordinateLength &&
      // A point off the curve would let the peer learn the scalar modulo small orders.
      brainpool::isOnCurve(peerPoint.data() + 1, peerPoint.data() + 1 + kCoordinateLength)) {
    EcPoint peer = makePoint(peerPoint.data() + 1, peerPoint.data() + 1 + kCoordinateLength);
    // Only X of the product is returned; a product at infinity gives 32 zero bytes.
    secret = eccScalarMultiply(peer, privateScalar).x;
  }
  // privateScalar is a by-value parameter, so clearing it clears this function's copy, on both the
  // refused and the successful path.
  OPENSSL_cleanse(privateScalar.data(), privateScalar.size());
  return secret;
}
