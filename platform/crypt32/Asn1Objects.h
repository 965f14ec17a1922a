#pragma once
// Decoding and encoding of the few ASN.1 objects the code hands to the platform's object
// codec: PEM text (first block), SubjectPublicKeyInfo, PKCS #8 PrivateKeyInfo and the SEC1
// ECPrivateKey. Decoders are strict DER readers that never read past the input; a failure gives
// nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::crypt32 {

// The bytes of the first base64 block between a "-----BEGIN ...-----" line and its
// "-----END" line. Nothing when there is no header, no footer, or the body is not base64.
std::optional<std::vector<uint8_t>> decodePemFirstBlock(const char* text, size_t length);

struct SubjectPublicKeyInfo {
  std::vector<uint8_t> algorithmOid;  // content bytes of the OBJECT IDENTIFIER
  std::vector<uint8_t> parameters;    // the whole parameters element (empty when absent)
  std::vector<uint8_t> publicKey;     // BIT STRING content after the unused-bits octet
};
std::optional<SubjectPublicKeyInfo> decodeSubjectPublicKeyInfo(const uint8_t* der, size_t length);

// DER of a SubjectPublicKeyInfo (dotted algorithm OID, already-encoded parameters, key bits).
std::vector<uint8_t> encodeSubjectPublicKeyInfo(const std::string& algorithmOid,
                                                const std::vector<uint8_t>& parameters,
                                                const std::vector<uint8_t>& publicKey);

// DER OBJECT IDENTIFIER for a dotted text; empty when the text is not an OID.
std::vector<uint8_t> encodeObjectIdentifier(const std::string& dotted);

struct PrivateKeyInfo {
  std::vector<uint8_t> algorithmOid;
  std::vector<uint8_t> privateKey;  // the OCTET STRING content (the inner key's DER)
};
std::optional<PrivateKeyInfo> decodePrivateKeyInfo(const uint8_t* der, size_t length);

struct EccPrivateKey {
  std::vector<uint8_t> privateKey;  // d as stored
  std::vector<uint8_t> curveOid;    // content of the [0] OBJECT IDENTIFIER, empty when absent
  std::vector<uint8_t> publicKey;   // [1] BIT STRING content after the unused-bits octet, or empty
};
std::optional<EccPrivateKey> decodeEccPrivateKey(const uint8_t* der, size_t length);

}  // namespace platform::crypt32
