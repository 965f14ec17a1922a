// The emulated token's cryptography, straight on OpenSSL 3 (never on the host's
// crypto code, so that a fault there cannot hide by being on both sides).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace velqor::emulator::crypto {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n);
Bytes sha256(const Bytes& data);

// "P-256", "P-384", "P-521"; null for another name.
PKey generateEcKey(const std::string& curve);
PKey generateRsaKey(int bits);
bool isRsa(const EVP_PKEY* key);

Bytes publicKeyDer(const EVP_PKEY* key);  // SubjectPublicKeyInfo
// X || Y of an EC key, each coordinate padded to the field size.
Bytes ecPointXY(const EVP_PKEY* key);
// Accepts DER SubjectPublicKeyInfo, PEM, a DER certificate or a 65-byte P-256 point.
PKey loadPublicKey(const Bytes& bytes);
// Public key of the certificate (or key) inside a PKCS #12 file; null when it does not open.
PKey publicKeyFromPfx(const Bytes& pfx, const std::string& password);
// Private key from DER (PKCS #8 or traditional) or PEM; null when none is found.
PKey loadPrivateKey(const Bytes& bytes);
// P-256 public key from X || Y (64 bytes).
PKey p256FromXY(const Bytes& xy);

// Raw ECDH secret (the X coordinate of the shared point, big-endian).
std::optional<Bytes> ecdh(EVP_PKEY* privateKey, EVP_PKEY* peer);

Bytes ecdsaSignSha256Der(EVP_PKEY* privateKey, const Bytes& data);
bool ecdsaVerifySha256Der(EVP_PKEY* publicKey, const Bytes& data, const Bytes& derSignature);
// ECDSA over a given digest; r || s, each padded to the order's size.
std::optional<Bytes> ecdsaSignDigestRaw(EVP_PKEY* privateKey, const Bytes& digest);
// PKCS #1 v1.5 type-1 padding over the given bytes (no hashing).
std::optional<Bytes> rsaSignPkcs1(EVP_PKEY* privateKey, const Bytes& input);
// Puts a bare hash of 16, 20, 32, 48 or 64 bytes into the DigestInfo of MD5, SHA-1,
// SHA-256, SHA-384 or SHA-512; any other length comes back unchanged.
Bytes wrapInDigestInfo(const Bytes& hash);

// AES-256-GCM with a nonce of any length; output/input is ciphertext || 16-byte tag.
std::optional<Bytes> gcmEncrypt(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plaintext);
std::optional<Bytes> gcmDecrypt(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& sealed);

// Self-signed certificate over the key, signed with it (ECDSA SHA-256).
Bytes selfSignedCertificate(EVP_PKEY* key, const std::string& commonName);

}  // namespace velqor::emulator::crypto
