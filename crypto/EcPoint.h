#pragma once
// An affine curve point as the own brainpoolP256r1 operations take and return it.
#include <vector>

struct EcPoint {
  std::vector<unsigned char> x;  // 32 bytes, big-endian; empty: the operation refused its input
  std::vector<unsigned char> y;  // 32 bytes, big-endian
};
