#pragma once
// The core library's elliptic-curve class. Members use no member data: callers make one on the
// stack for the duration of an operation.
#include <vector>

#include "crypto/EcPoint.h"

class CryptoECC {
 public:
  virtual ~CryptoECC() = default;

  // Own brainpoolP256r1 arithmetic for the card path's PACE. A result with empty vectors means
  // the input was refused; the point at infinity comes out as 32 zero bytes per coordinate.

  // k*P. P's coordinates must be 32 bytes each and k non-empty; a shorter k is left-padded with
  // zeros, of a longer k only its first 32 bytes count. k is not reduced modulo the group order.
  EcPoint eccScalarMultiply(EcPoint& point, std::vector<unsigned char>& scalar);
  // P + Q; all four coordinates must be 32 bytes.
  EcPoint eccPointAdd(EcPoint& p, EcPoint& q);
  // X of scalar*peer; peer is 04 || X || Y (65 bytes) and must lie on the curve, the scalar is
  // 32 bytes. Empty when refused.
  std::vector<unsigned char> eccSharedSecret(std::vector<unsigned char>& peerPoint,
                                             std::vector<unsigned char> privateScalar);
};
