#pragma once
// The cryptographic pieces of PACE (generic mapping on brainpoolP256r1, AES-128, AES-CMAC) that
// need no card: key derivation, authentication tokens, the general-authenticate answer format and
// the checks on the chip's points.
#include <cstdint>
#include <vector>

#include "crypto/EcPoint.h"

namespace pace {

using Bytes = std::vector<uint8_t>;

// id-PACE-ECDH-GM-AES-CBC-CMAC-128.
extern const Bytes kProtocolOid;
constexpr uint8_t kPasswordReferenceMrz = 0x01;
constexpr uint8_t kDomainBrainpoolP256r1 = 0x0D;

// The generator of brainpoolP256r1.
EcPoint generator();

// The first 16 bytes of SHA-1 over the secret (cut or zero-filled to 32 bytes) and the counter as
// 4 big-endian bytes: counter 1 gives the encryption key, 2 the MAC key.
Bytes deriveSessionKey(const Bytes& secret, uint32_t counter);
// The first 8 bytes of AES-CMAC over 7F49 L 06 len(oid) oid 86 len(key) key.
Bytes computeAuthToken(const Bytes& macKey, const Bytes& oid, const Bytes& publicKey);
// The value of the inner object `tag` of a 7C answer; empty when absent or cut short.
Bytes parseGaResponse(const Bytes& answer, uint8_t tag);

// 04 || X || Y with both coordinates on the curve (which excludes the point at infinity).
bool isUsablePoint(const Bytes& encoded);
// The point form of a usable encoded point.
EcPoint toPoint(const Bytes& encoded);
Bytes encode(const EcPoint& point);
// True when the point is the point at infinity (both coordinates zero) or was refused (empty).
bool isInfinity(const EcPoint& point);

// The generic mapping: G' = s*G + a1*P2. Empty coordinates when an operation refused its input.
EcPoint mapGenerator(const Bytes& nonce, const Bytes& mappingPrivateKey, const EcPoint& chipMappingKey);

}  // namespace pace
