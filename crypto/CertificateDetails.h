#pragma once
// The text fields of one certificate as the token-manager program shows them and the handler and
// adapters use them. The record crosses the exported interface by value, so it holds only
// standard types.
#include <cstdint>
#include <string>
#include <vector>

struct CertificateDetails {
  std::string serial;     // upper-case hex of the serialNumber INTEGER content (sign byte included)
  std::string subject;    // common name of the subject
  std::string issuer;     // common name of the issuer
  std::string validFrom;  // "%Y/%m/%d %H:%M:%S" in UTC+05:30
  std::string validTo;
  int32_t keyType = 0;     // 7..10 RSA 1024/2048/3072/4096, 11 EC, 0 anything else
  int32_t usageClass = 0;  // 1 signing bits, 2 encryption bits, 3 both, 0 none or no extension
  int32_t version = 0;     // X.509 version 1, 2 or 3
  std::string keyUsage;    // names of the set bits joined by ", "; "None"; "Not Present"
  std::string subjectDN;   // "key=value" lines joined by '\n'
  std::string issuerDN;    // "key = value\n" per attribute
  std::vector<unsigned char> publicKey;  // RSA modulus (big-endian) or the EC SubjectPublicKeyInfo
};
