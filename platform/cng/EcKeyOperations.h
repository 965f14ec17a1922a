#pragma once
// The elliptic-curve operations that the code asks of the key layer: P-256 key generation,
// ECDSA over a digest with the raw r || s signature form, and ECDH secret agreement.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/cng/KeyObject.h"

namespace platform::cng {

// A fresh P-256 key pair for the given usage; null on failure.
KeyHandle generateEcP256KeyPair(KeyUsage usage);

// ECDSA over a digest: r || s, each at the curve's coordinate width. Empty on failure (no private
// key, not an EC key).
std::vector<uint8_t> signDigestEcdsa(const KeyObject& key, const uint8_t* digest, size_t digestLength);

// True when the raw r || s signature is valid for the digest under the key.
bool verifyDigestEcdsa(const KeyObject& key, const uint8_t* digest, size_t digestLength,
                       const uint8_t* signature, size_t signatureLength);

// The agreed secret of an ECDH exchange: an opaque value, turned into bytes by
// deriveKeyTruncate. Its lifetime is the caller's.
struct SecretAgreement {
  std::vector<uint8_t> sharedX;  // big-endian X coordinate of d·Q
  ~SecretAgreement();
};

// Null when the keys do not agree (not both EC on one curve, no private key, invalid point).
std::unique_ptr<SecretAgreement> secretAgreement(const KeyObject& privateKey, const KeyObject& peerPublicKey);

// The "TRUNCATE" key derivation: the raw secret. OpenSSL gives the X coordinate big-endian, so
// unlike the platform this layer stands in for, no byte reversal is needed by the caller.
// Nothing when the derivation is refused.
std::optional<std::vector<uint8_t>> deriveKeyTruncate(const SecretAgreement& secret);

// Test seam: makes deriveKeyTruncate refuse, as older platforms do, so that the callers' own
// P-256 path runs. Process-wide.
void setTruncateDerivationRefusedForTesting(bool refused);

}  // namespace platform::cng
