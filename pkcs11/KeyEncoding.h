#pragma once
// The public-key encodings the module needs on the host: an RSA SubjectPublicKeyInfo from a bare
// modulus, the point of an EC SubjectPublicKeyInfo, ECDSA signatures as raw r||s, host-side ECDSA
// verification, and the inner hash of a DER DigestInfo.
#include <optional>

#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING { SEQUENCE { INTEGER n, INTEGER e } } }.
// A modulus whose first byte has its top bit set gets a 00 in front; a leading 00 is kept.
Bytes buildRsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent);

// The EC point of a SubjectPublicKeyInfo wrapped as a DER OCTET STRING (CKA_EC_POINT); empty when
// the input is no EC public key.
Bytes ecPointOctetString(const Bytes& subjectPublicKeyInfo);

// The signature as r||s, each as wide as the curve's field: a DER ECDSA-Sig-Value is converted,
// a raw one of the right width kept. Empty when neither.
Bytes rawEcdsaSignature(const Bytes& signature, size_t fieldBytes);
// Field width of the key's curve in bytes (32 for P-256), 0 for no EC key.
size_t ecFieldBytes(const Bytes& subjectPublicKeyInfo);

// True when the raw r||s signature is valid for the digest under the EC key.
bool verifyEcdsa(const Bytes& subjectPublicKeyInfo, const Bytes& digest, const Bytes& rawSignature);

// True when the signature opens under the RSA key to a PKCS #1 v1.5 signature block whose content
// is `data`, byte for byte: a DigestInfo is compared as it stands, so neither the bare hash nor
// another algorithm's identifier around the same hash passes.
bool rsaPkcs1BlockHolds(const Bytes& subjectPublicKeyInfo, const Bytes& data, const Bytes& signature);

// The OCTET STRING of a DER DigestInfo that fills the whole input, or nothing.
std::optional<Bytes> digestInfoHash(const unsigned char* data, size_t length);

}  // namespace p11
