#pragma once
// The fixed pieces of a PKCS #7 / CMS SignedData (RFC 5652) and the SignerInfo builder, which has
// the token sign the digest of the signed attributes. The caller wraps the SignerInfo fields in a
// SEQUENCE and assembles the ContentInfo with the DER writers of Pkcs7Der.h.
//
// The digest algorithm follows the length of the message hash (20 SHA-1, 32 SHA-256, 48 SHA-384,
// 64 SHA-512) and the signature algorithm follows the certificate's key (rsaEncryption for RSA,
// ecdsa-with-SHA* for EC), so that the SignedData verifies whatever the key and hash.
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/Pkcs7CoreCalls.h"

enum class Pkcs7KeyAlgorithm { Rsa, Ec };

// 30 0D 06 09 <sha256> 05 00.
std::vector<unsigned char> buildDigestAlgorithm();
// The AlgorithmIdentifier of the SHA digest of this length with NULL parameters; empty for a length
// other than 20, 32, 48 or 64.
std::vector<unsigned char> buildDigestAlgorithm(size_t hashLength);

// 30 0D 06 09 <rsaEncryption> 05 00.
std::vector<unsigned char> buildSignatureAlgorithm();
// rsaEncryption with NULL parameters, or ecdsa-with-SHA1/256/384/512 (no parameters) by the hash
// length; empty for an unsupported hash length.
std::vector<unsigned char> buildSignatureAlgorithm(Pkcs7KeyAlgorithm key, size_t hashLength);

// contentType, signingTime (now, UTCTime) and messageDigest Attributes, one after the other.
std::vector<unsigned char> buildSignedAttributes(const std::vector<unsigned char>& messageHash);

// The digest of `data` through the core's hashing handles; SHA-256 unless `mechanism` says
// otherwise (1, 3, 4, 5). `digest` stays empty on any failure; the handle is released on every path.
void hashSignedAttributes(const Pkcs7CoreCalls& core, const std::vector<unsigned char>& data,
                          std::vector<unsigned char>& digest, int mechanism = 3);

// An ECDSA signature as the token answers it (r||s of equal halves, or already DER) as the DER
// ECDSA-Sig-Value that CMS carries; empty when it is neither.
std::vector<unsigned char> ecdsaSignatureToDer(const unsigned char* signature, size_t length);

// The ContentInfo of a detached SignedData: version 1, the digest algorithm of the hash length, id-data
// without content, the certificates in the order given, and one SignerInfo built from its fields.
std::vector<unsigned char> assembleContentInfo(const std::vector<unsigned char>& signerInfoFields,
                                               const std::vector<std::vector<unsigned char>>& certificates,
                                               size_t hashLength);

// The six SignerInfo fields without the SignerInfo's own SEQUENCE header. `output` is empty on
// entry and stays empty on every failure.
void buildSignerInfo(const Pkcs7CoreCalls& core, const unsigned char* certificate, uint32_t certificateLength,
                     const std::vector<unsigned char>& messageHash, const char* deviceId,
                     const unsigned char* credentialId, const std::string& password,
                     std::vector<unsigned char>& output);
