#pragma once
// The CNG key-blob layouts that this system's code builds or reads, converted to and from
// OpenSSL keys. Every multi-byte header field is little-endian; every key field is big-endian.
//
//   EC public  blob: header { magic, cbKey } then X[cbKey] Y[cbKey]
//   EC private blob: header { magic, cbKey } then X[cbKey] Y[cbKey] d[cbKey]
//   RSA blob       : header { magic, bitLength, cbPublicExp, cbModulus, cbPrime1, cbPrime2 } then
//                    e[cbPublicExp] n[cbModulus]                                  (public, RSA1)
//                    ... p[cbPrime1] q[cbPrime2]                                  (private, RSA2)
//                    ... dP[cbPrime1] dQ[cbPrime2] qInv[cbPrime1] d[cbModulus]    (full, RSA3)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cng/KeyObject.h"

namespace platform::cng {

struct EccKeyBlobHeader {
  uint32_t magic;
  uint32_t cbKey;
};
static_assert(sizeof(EccKeyBlobHeader) == 8, "EC blob header is two 32-bit words");

struct RsaKeyBlobHeader {
  uint32_t magic;
  uint32_t bitLength;
  uint32_t cbPublicExp;
  uint32_t cbModulus;
  uint32_t cbPrime1;
  uint32_t cbPrime2;
};
static_assert(sizeof(RsaKeyBlobHeader) == 24, "RSA blob header is six 32-bit words");

// Magics: four ASCII letters read as a little-endian 32-bit number.
constexpr uint32_t kEcdhP256PublicMagic = 0x314B4345;   // ECK1
constexpr uint32_t kEcdhP256PrivateMagic = 0x324B4345;  // ECK2
constexpr uint32_t kEcdhP384PublicMagic = 0x334B4345;   // ECK3
constexpr uint32_t kEcdhP384PrivateMagic = 0x344B4345;  // ECK4
constexpr uint32_t kEcdhP521PublicMagic = 0x354B4345;   // ECK5
constexpr uint32_t kEcdhP521PrivateMagic = 0x364B4345;  // ECK6
constexpr uint32_t kEcdsaP256PublicMagic = 0x31534345;  // ECS1
constexpr uint32_t kEcdsaP256PrivateMagic = 0x32534345; // ECS2
constexpr uint32_t kEcdsaP384PublicMagic = 0x33534345;  // ECS3
constexpr uint32_t kEcdsaP384PrivateMagic = 0x34534345; // ECS4
constexpr uint32_t kEcdsaP521PublicMagic = 0x35534345;  // ECS5
constexpr uint32_t kEcdsaP521PrivateMagic = 0x36534345; // ECS6
constexpr uint32_t kRsaPublicMagic = 0x31415352;        // RSA1
constexpr uint32_t kRsaPrivateMagic = 0x32415352;       // RSA2
constexpr uint32_t kRsaFullPrivateMagic = 0x33415352;   // RSA3

// Blob type names as the calling code passes them.
extern const char16_t kEccPublicBlobType[];       // u"ECCPUBLICBLOB"
extern const char16_t kEccPrivateBlobType[];      // u"ECCPRIVATEBLOB"
extern const char16_t kRsaPublicBlobType[];       // u"RSAPUBLICBLOB"
extern const char16_t kRsaPrivateBlobType[];      // u"RSAPRIVATEBLOB"
extern const char16_t kRsaFullPrivateBlobType[];  // u"RSAFULLPRIVATEBLOB"

// Imports. Each checks the header against the blob length and the key for consistency (a point on
// the curve, a private scalar that matches its point, n = p·q); a null handle means refused.
// The EC magic must suit the blob kind (a public magic for a public blob, a private one for a
// private blob); the key's usage (ECDH or ECDSA) and curve follow from it.
KeyHandle importEccPublicBlob(const uint8_t* blob, size_t length);
KeyHandle importEccPrivateBlob(const uint8_t* blob, size_t length);
// RSA2 (e, n, p, q: d and the CRT values are computed, d = e^-1 mod lcm(p-1, q-1)) or RSA3.
KeyHandle importRsaPrivateBlob(const uint8_t* blob, size_t length);
KeyHandle importRsaPublicBlob(const uint8_t* blob, size_t length);
// Dispatches on the blob type name; null for an unknown type.
KeyHandle importKeyBlob(const char16_t* blobType, const uint8_t* blob, size_t length);

// Exports; an empty vector when the key cannot be given in that form (no private part, wrong
// family). Private blobs hold secrets: callers wipe them when done.
std::vector<uint8_t> exportEccPublicBlob(const KeyObject& key);
std::vector<uint8_t> exportEccPrivateBlob(const KeyObject& key);
std::vector<uint8_t> exportRsaPublicBlob(const KeyObject& key);
std::vector<uint8_t> exportRsaPrivateBlob(const KeyObject& key);
std::vector<uint8_t> exportRsaFullPrivateBlob(const KeyObject& key);
std::vector<uint8_t> exportKeyBlob(const KeyObject& key, const char16_t* blobType);

// The magic of an EC blob for a curve size (32, 48, 66 bytes), usage and kind; 0 if none.
uint32_t eccBlobMagic(size_t coordinateBytes, KeyUsage usage, bool privateBlob);

bool sameBlobType(const char16_t* a, const char16_t* b);

// Overwrites a buffer that held key material in a way the optimiser keeps.
void wipe(std::vector<uint8_t>& bytes);

}  // namespace platform::cng
