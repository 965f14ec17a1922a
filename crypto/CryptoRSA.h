#pragma once
// RSA operations that need only a public key: encryption with a chosen padding and PKCS #1 v1.5
// signature verification. The key comes as a certificate, a SubjectPublicKeyInfo or a PKCS #1
// RSAPublicKey, each as PEM, bare base64 or DER. No state is kept between calls.
#include <cstdint>
#include <vector>

#include "platform/cng/KeyObject.h"

class CryptoRSA {
 public:
  static constexpr int kOk = 0;
  static constexpr int kEncryptFailed = 14;
  static constexpr int kVerifyFailed = 17;

  // Padding modes understood by rsaEncrypt; any other value is refused.
  static constexpr int32_t kPaddingNone = 0;
  static constexpr int32_t kPaddingPkcs1 = 1;
  static constexpr int32_t kPaddingOaepSha1 = 4;

  CryptoRSA() = default;
  virtual ~CryptoRSA() = default;

  // Tries SubjectPublicKeyInfo, PKCS #1 RSAPublicKey, then certificate; null when none fits.
  platform::cng::KeyHandle importPublicKey(std::vector<unsigned char>& keyDer);

  // Encrypts with the public key. encryptionType is accepted and not used (the key decides the
  // size). The output buffer must hold the modulus length; outputLength is set only on success.
  // 0 or 14.
  int rsaEncrypt(int32_t encryptionType, int32_t paddingMode, const unsigned char* input,
                 uint32_t inputLength, unsigned char* output, uint32_t* outputLength,
                 const unsigned char* keyInput, uint32_t keyInputLength);

  // PKCS #1 v1.5 signature over SHA-256 of the data. 0 valid, 17 otherwise.
  int rsaVerifySign(const unsigned char* signature, uint32_t signatureLength,
                    const unsigned char* data, uint32_t dataLength, const unsigned char* keyInput,
                    uint32_t keyInputLength);

  // PKCS #1 v1.5 signature over a given hash; the hash length picks MD5, SHA-1, SHA-256, SHA-384
  // or SHA-512. 0 valid, 17 otherwise.
  int rsaVerifySignHash(const unsigned char* signature, uint32_t signatureLength,
                        const unsigned char* hash, uint32_t hashLength,
                        const unsigned char* keyInput, uint32_t keyInputLength);
};
