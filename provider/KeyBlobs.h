#pragma once
// The key blobs the key storage provider reads and writes, each header checked before any field
// behind it is read and every size summed in 64 bits, so a short or inconsistent blob is refused
// instead of read past its end.
#include <cstdint>
#include <optional>

#include "provider/KeyEncoding.h"

namespace provider {

struct RsaPublicBlob {
  uint32_t bits = 0;
  Bytes modulus;   // big-endian
  Bytes exponent;  // big-endian
};

// The CNG public layout: "RSA1", bit length, exponent and modulus sizes, two unused sizes, then the
// exponent and the modulus (big-endian); the modulus must be exactly ceil(bits / 8) bytes.
std::optional<RsaPublicBlob> parseCngRsaPublicBlob(const uint8_t* data, size_t size);
// The legacy layout: an 8-byte blob header, "RSA1", bit length, 32-bit exponent, then the modulus
// (ceil(bits / 8) bytes, little-endian).
std::optional<RsaPublicBlob> parseCapiRsaPublicBlob(const uint8_t* data, size_t size);
// "KDBM", version, key size, then the key bytes.
std::optional<Bytes> parseKeyDataBlob(const uint8_t* data, size_t size);

Bytes writeCngRsaPublicBlob(const RsaPublicBlob& key);
// False when the exponent does not fit the layout's 32 bits.
bool writeCapiRsaPublicBlob(const RsaPublicBlob& key, Bytes& out);

// A public key's numbers at the given size (bits 0: the modulus's own size).
std::optional<RsaPublicBlob> rsaBlobFor(const Bytes& publicKey, const Bytes& storedExponent, uint32_t bits);

}  // namespace provider
