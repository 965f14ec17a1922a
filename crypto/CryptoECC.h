#pragma once
// The core library's elliptic-curve class. Members use no member data: callers make one on the
// stack for the duration of an operation.
#include <cstdint>
#include <vector>

#include "crypto/CryptoECCKeys.h"

#include "crypto/EcPoint.h"

class CryptoECC {
 public:
  virtual ~CryptoECC() = default;

  // P-256 keys, ECDSA and ECDH through the platform's key layer.
  int32_t createNewKeyPair(unsigned char* publicKey, uint32_t* publicKeyLength, unsigned char* privateKey,
                           uint32_t* privateKeyLength) {
    return ecckeys::createNewKeyPair(publicKey, publicKeyLength, privateKey, privateKeyLength);
  }
  int32_t eccSign(const unsigned char* data, uint32_t dataLength, unsigned char* signature,
                  uint32_t* signatureLength, const unsigned char* key, int32_t keyLength, const char* password) {
    return ecckeys::eccSign(data, dataLength, signature, signatureLength, key, keyLength, password);
  }
  int32_t eccVerifySign(const unsigned char* signature, int32_t signatureLength, const unsigned char* data,
                        uint32_t dataLength, const unsigned char* key, int32_t keyLength) {
    return ecckeys::eccVerifySign(signature, signatureLength, data, dataLength, key, keyLength);
  }
  int32_t deriveSecretKey(unsigned char* secret, uint32_t* secretLength, const unsigned char* publicKey,
                          int32_t publicKeyLength, const unsigned char* privateKey, int32_t privateKeyLength,
                          const char* password) {
    return ecckeys::deriveSecretKey(secret, secretLength, publicKey, publicKeyLength, privateKey,
                                    privateKeyLength, password);
  }

  // Own brainpoolP256r1 arithmetic for the card path's PACE. A result with empty vectors means
  // the input was refused; the point at infinity comes out as 32 zero bytes per coordinate.

  // k*P. P's coordinates must be 32 bytes each and k non-empty; a shorter k is left-padded with
  // zeros, of a longer k only its first 32 bytes count. k is not reduced modulo the group order.
  EcPoint eccScalarMultiply(EcPoint& point, std::vector<unsigned char>& scalar);
  // P + Q; all four coordinates must be 32 bytes.
  EcPoint eccPointAdd(EcPoint& p, EcPoint& q);
  // X of scalar*peer; peer is 04 || X || Y (65 bytes) and must lie on the curve, the scalar is
  // 32 bytes. Empty when refused.
  std::vector<unsigned char> eccSharedSecret(std::vector<unsigned char>& peerPoint,
                                             std::vector<unsigned char> privateScalar);
};
