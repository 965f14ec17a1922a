#pragma once
// An EC key pair's public key in the forms Cryptoki clients read. The core library gives it in
// the form of the token's path: a SubjectPublicKeyInfo from a USB token, the bare uncompressed
// point 04 || X || Y from the card path's chip. Both read the same here, so an EC object looks the
// same whichever path its token came by.
#include <cstddef>

#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// The curve a key pair's algorithm names: its DER namedCurve identifier (CKA_EC_PARAMS) and the
// width of a coordinate in bytes.
struct EcCurve {
  Bytes params;
  size_t fieldBytes;
};

// The uncompressed point, from either form; empty when the bytes are neither form for the curve
// (a SubjectPublicKeyInfo of another key type or naming another curve, a point of the wrong size,
// a compressed point).
Bytes ecUncompressedPoint(const Bytes& publicKey, const EcCurve& curve);

// CKA_EC_POINT: the point as a DER OCTET STRING; empty when there is no point.
Bytes ecPointAttribute(const Bytes& publicKey, const EcCurve& curve);

// SEQUENCE { SEQUENCE { id-ecPublicKey, namedCurve }, BIT STRING point }; empty when there is no point.
Bytes ecSubjectPublicKeyInfo(const Bytes& publicKey, const EcCurve& curve);

}  // namespace p11
