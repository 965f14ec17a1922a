#pragma once
// Conversion of a PKCS #8 PrivateKeyInfo into the CNG private-key blob that key import takes:
// "RSAPRIVATEBLOB" (RSA2: e, n, p, q) or "ECCPRIVATEBLOB" (ECK2/ECK4/ECK6: X, Y, d).
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t kRsaPrivateMagic = 0x32415352;  // "RSA2"
inline constexpr uint32_t kEcdhP256PrivateMagic = 0x324B4345;  // "ECK2"
inline constexpr uint32_t kEcdhP384PrivateMagic = 0x344B4345;  // "ECK4"
inline constexpr uint32_t kEcdhP521PrivateMagic = 0x364B4345;  // "ECK6"
inline constexpr size_t kRsaBlobHeaderLength = 24;
inline constexpr size_t kEcBlobHeaderLength = 8;

inline constexpr char16_t kRsaPrivateBlobType[] = u"RSAPRIVATEBLOB";
inline constexpr char16_t kEccPrivateBlobType[] = u"ECCPRIVATEBLOB";

// Handles RSA and EC (P-256, P-384, P-521) keys. An EC key that carries no public point gets it
// computed from the private scalar. False for any other algorithm or malformed input.
bool rsaPrivateKeyToBlob(const unsigned char* privateKeyInfo, size_t length, std::vector<unsigned char>& keyBlob,
                         const char16_t*& blobType, bool& isRSA);

// The public part of a converted key, for matching it with a certificate: the modulus of an RSA
// blob, X || Y of an EC blob. Empty when the blob is malformed.
std::vector<unsigned char> publicKeyOfBlob(const std::vector<unsigned char>& keyBlob, bool isRSA);
