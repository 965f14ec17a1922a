#pragma once
// Reads a PFX file from disk and hands back its private key in plain form with the key's
// certificate and the file's other certificates. Stateless: make one on the stack per call.
#include <cstddef>
#include <string>
#include <vector>

#include "crypto/KeyDetails.h"
#include "platform/cng/KeyObject.h"

class PfxParser {
 public:
  virtual ~PfxParser() = default;

  // Throws std::runtime_error with "Failed to open PFX file", "Failed to read PFX file" or
  // "Failed to parse PFX file (wrong password)"; otherwise returns what could be taken out.
  KeyDetails parsePfxFile(const std::string& path, const std::string& password);
};

struct EcKeyHex {
  std::string curveName;
  std::string publicKeyHex;
  std::string privateKeyHex;
};

// Plain export of a CNG key; empty results when the key cannot be exported. The handle stays the
// caller's.
RsaKeyComponents extractRSA(const platform::cng::KeyHandle& key);
EcKeyHex extractEC(const platform::cng::KeyHandle& key);

// The legacy CryptoAPI export, for an RSA key that CNG will not export. Keys here are always CNG
// keys, so in normal use this ends at the key acquisition and returns an empty record.
RsaKeyComponents extractRSAViaCSP(const std::vector<unsigned char>& pfx, const std::u16string& password);

// Components of a CNG RSA blob (RSA2 gives four components, RSA3 all eight); empty when the blob
// is malformed.
RsaKeyComponents rsaComponentsFromCngBlob(const std::vector<unsigned char>& blob);
// Components of a legacy CryptoAPI PRIVATEKEYBLOB ("RSA2", little-endian fields); empty when the
// blob is malformed.
RsaKeyComponents rsaComponentsFromCspBlob(const std::vector<unsigned char>& blob);

std::string bytesToHexUpper(const unsigned char* bytes, size_t length);
