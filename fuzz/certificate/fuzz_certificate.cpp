// Certificate bytes from anywhere (a token, a file, a caller) through every CryptoUtils reader.
#include <cstddef>
#include <cstdint>

#include "crypto/CryptoUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CryptoUtils utils;
  const uint32_t length = static_cast<uint32_t>(size);
  CertificateDetails details;
  utils.getCertificateDetails(data, length, details);
  utils.getCertificateSubject(data, length);
  utils.getCertificateIssuer(data, length);
  utils.getCertificateSerialDER(data, length);
  utils.certificateInputToDer(data, length);
  return 0;
}
