#pragma once
// Certificate bytes (PEM, bare base64 or DER) turned into the text fields of CertificateDetails,
// plus the DER of the subject, issuer and serial number and a scan of a folder of certificate
// files. Stateless: any instance serves, from any thread.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crypto/CertificateDetails.h"

class CryptoUtils {
 public:
  // Result codes of getCertificateDetails.
  static constexpr int kOk = 0;
  static constexpr int kInvalidArgument = 4;
  static constexpr int kCertificateUnreadable = 26;

  CryptoUtils() = default;
  virtual ~CryptoUtils() = default;

  // 0, 4 (null input or zero length) or 26 (not a certificate). On 4 and 26 `details` is untouched.
  int getCertificateDetails(const unsigned char* input, uint32_t length, CertificateDetails& details);

  // The Name exactly as the certificate encodes it; empty on any failure.
  std::vector<unsigned char> getCertificateSubject(const unsigned char* input, uint32_t length);
  std::vector<unsigned char> getCertificateIssuer(const unsigned char* input, uint32_t length);

  // The serial as a minimal DER INTEGER with a one-byte length (02 len value); empty on failure.
  std::vector<unsigned char> getCertificateSerialDER(const unsigned char* input, uint32_t length);

  // (full path, DER) for the folder's files whose name ends with one of `extensions` (".pem", ...).
  std::vector<std::pair<std::string, std::vector<unsigned char>>> getFilesWithExtensionsAndConvertDER(
      const std::string& folder, const std::vector<std::string>& extensions);

  // PEM (first block), bare base64 starting with 'M', or the bytes unchanged. Also used for RSA keys.
  std::vector<unsigned char> certificateInputToDer(const unsigned char* input, uint32_t length);

  // The first PEM block of a file; false for an unreadable or empty file or one that is not PEM.
  bool readPemFile(const std::string& path, std::vector<unsigned char>& der);
};
