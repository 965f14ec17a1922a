#pragma once
// Point arithmetic on brainpoolP256r1 (RFC 5639) for the card path's PACE. All points are affine
// with 32-byte big-endian coordinates; the point at infinity is x = y = 32 zero bytes.
#include <cstdint>

namespace brainpool {

// k is a 32-byte big-endian number, used as it is (not reduced modulo the group order); PACE's
// secrets pass here, so the same operations and memory accesses run whatever k is. The point is
// not checked: callers that take a point from outside check it with isOnCurve.
void scalarMultiply(const uint8_t px[32], const uint8_t py[32], const uint8_t k[32],
                    uint8_t outX[32], uint8_t outY[32]);

// P + Q, P lifted to Jacobian and Q added as an affine point.
void pointAdd(const uint8_t px[32], const uint8_t py[32], const uint8_t qx[32],
              const uint8_t qy[32], uint8_t outX[32], uint8_t outY[32]);

// True when both coordinates are below p and y^2 = x^3 + a x + b.
bool isOnCurve(const uint8_t x[32], const uint8_t y[32]);

}  // namespace brainpool
