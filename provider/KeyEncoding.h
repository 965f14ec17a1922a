#pragma once
// Small shared helpers of both provider interfaces: what a token key pair's algorithm code means
// (size, CNG algorithm name) and the DER writer for RSA public keys (SubjectPublicKeyInfo around a
// PKCS #1 RSAPublicKey). None of them fails or logs.
#include <cstdint>
#include <string>
#include <vector>

namespace provider {

using Bytes = std::vector<uint8_t>;

// 1..4 RSA 1024..4096, 5..7 EC P-256/384/521, anything else 0.
uint32_t keyBitsForAlgorithm(int32_t algorithm);
// "ECDSA_P256", "ECDSA_P384", "ECDSA_P521" for 5..7, "RSA" otherwise (static, zero-terminated).
const char16_t* algorithmNameForKey(int32_t algorithm);
bool isEcAlgorithm(int32_t algorithm);

// Hex text to bytes: an optional 0x prefix, an odd length padded with a leading 0, any character
// that is not a hex digit counting 0.
Bytes decodeHexBytes(const std::string& text);
Bytes encodeDerLength(uint64_t length);
Bytes encodeDerTlv(uint8_t tag, const Bytes& content);
// The minimal INTEGER of an unsigned big-endian number: leading zeros dropped, one 00 put back
// when the top bit would read as a sign.
Bytes encodeDerUnsignedInteger(const Bytes& bigEndian);
Bytes encodeRsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent);
// The same from hex texts (the modulus and "010001" for the token's raw moduli).
Bytes buildRsaPublicKeyInfo(const std::string& modulusHex, const std::string& exponentHex);

// An RSA public key as the provider holds it, split into its numbers (big-endian, no leading zero).
struct RsaPublicNumbers {
  Bytes modulus;
  Bytes exponent;
};
// A token public key is a SubjectPublicKeyInfo when it starts with 0x30 and a raw modulus
// otherwise (exponent 65537). False for an EC key or unreadable DER.
bool rsaPublicNumbers(const Bytes& publicKey, RsaPublicNumbers& out);
// The DER a host-side operation needs: the key as held when it is DER, else wrapped.
Bytes publicKeyInfoFor(const Bytes& publicKey);

}  // namespace provider
