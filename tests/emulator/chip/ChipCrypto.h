// The chip's own cryptography, straight on OpenSSL: AES blocks and CBC without padding, AES-CMAC,
// SHA digests and the brainpoolP256r1 point arithmetic of PACE. Nothing here throws; a failure
// gives empty bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace velqor::chip {

using Bytes = std::vector<uint8_t>;

namespace crypto {

Bytes aesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data);  // data: whole blocks
Bytes aesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes aesBlock(const Bytes& key, const Bytes& block);  // one block, AES-128 encryption
Bytes aesCmac(const Bytes& key, const Bytes& data);    // 16 bytes
Bytes sha1(const Bytes& data);
Bytes sha256(const Bytes& data);

// Compares in time that does not depend on where the bytes differ.
bool equalConstantTime(const Bytes& a, const Bytes& b);

// ISO 7816-4 padding: 0x80 then zeros up to a whole block (a full block when already whole).
Bytes pad(const Bytes& data);
// Takes the padding off; nullopt-like empty flag through `ok` when no 0x80 ends the data.
Bytes unpad(const Bytes& data, bool& ok);

// brainpoolP256r1 points as 04 || X || Y (65 bytes).
namespace brainpool {
Bytes generator();
// scalar · point; empty when the point is not on the curve or the result is at infinity.
Bytes multiply(const Bytes& scalar, const Bytes& point);
// a + b; empty at infinity or for a point off the curve.
Bytes add(const Bytes& a, const Bytes& b);
// On the curve and not at infinity.
bool isValidPoint(const Bytes& point);
}  // namespace brainpool

}  // namespace crypto
}  // namespace velqor::chip
