#pragma once
// The EC domain parameter record a key object receives before the card generates an EC key in it:
// key type 0C, then p, a, b, the base point (04 || x || y), the order n, each behind a 16-bit
// big-endian length, the cofactor field 00 01 and a private-key field of the field length whose
// value the card replaces on generation.
#include <cstdint>
#include <vector>

namespace cardkeys {

// For NIST P-256, P-384 and P-521 (key size 256, 384, 521); empty for any other size.
std::vector<uint8_t> eccCurveParams(int keySizeBits);

}  // namespace cardkeys
