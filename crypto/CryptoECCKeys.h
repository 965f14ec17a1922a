#pragma once
// P-256 keys as the claims protocol carries them (PEM, base64 or DER; SubjectPublicKeyInfo,
// certificate or raw point; PKCS #8 or SEC1), the session challenge's key pair, ECDSA over
// SHA-256 with DER signatures, and ECDH agreement, on the platform's key layer.
//
// Layouts that leave this code:
//   public key of createNewKeyPair : 91-byte DER SubjectPublicKeyInfo (id-ecPublicKey, prime256v1)
//   private key of createNewKeyPair: 121-byte SEC1 ECPrivateKey with its public point
//   signatures                     : DER SEQUENCE { INTEGER r, INTEGER s }, short-form lengths
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/cng/KeyObject.h"

// Key, certificate or PFX material in any of the accepted text forms, as DER (see the .cpp for
// the rules). Empty for a null input, failed PEM decoding, or an empty string.
std::vector<unsigned char> normalizeToDer(const unsigned char* input, int32_t length);

// Import into a key handle; null on failure. The handle is the caller's.
platform::cng::KeyHandle importEcPublicKey(const std::vector<unsigned char>& der, uint32_t magic);
platform::cng::KeyHandle importEcPublicBlob(const unsigned char* x, const unsigned char* y, uint32_t magic);
platform::cng::KeyHandle importEcPrivateKey(const std::vector<unsigned char>& der, uint32_t magic);
platform::cng::KeyHandle importEcPrivateBlob(const unsigned char* x, const unsigned char* y, const unsigned char* d,
                                             uint32_t magic);

// r || s (64 bytes) to DER; empty unless the length is 64.
std::vector<unsigned char> rawToDerSignature(const unsigned char* raw, int32_t length);
// The DER INTEGER of 32 big-endian bytes.
std::vector<unsigned char> encodeDerInteger(const unsigned char* value32);

struct DerCursor {
  size_t position = 0;
  size_t length = 0;
  const unsigned char* data = nullptr;
};
// Reads a short-form DER INTEGER of at most 33 content bytes at the cursor, right-aligned into
// 32 bytes; advances the cursor.
bool readDerInteger(DerCursor& cursor, unsigned char* out32);

// The elliptic-curve key operations of CryptoECC. They use no member data; CryptoECC's members of
// the same names forward here.
namespace ecckeys {

// Result codes.
constexpr int32_t kOk = 0;
constexpr int32_t kPfxFileUnreadable = 7;
constexpr int32_t kPfxImportFailed = 8;
constexpr int32_t kSignFailed = 21;
constexpr int32_t kSignatureInvalid = 22;
constexpr int32_t kKeyPairFailed = 23;
constexpr int32_t kAgreementFailed = 24;

// Writes the 91-byte SubjectPublicKeyInfo and the 121-byte SEC1 key. 0 or 23.
int32_t createNewKeyPair(unsigned char* publicKey, uint32_t* publicKeyLength, unsigned char* privateKey,
                         uint32_t* privateKeyLength);

// DER ECDSA signature over SHA-256 of the data (buffer of at least 72 bytes). Without a password
// the key is EC private-key material; with one it names a PFX (a file path, or PFX bytes).
// 0, 7, 8 or 21.
int32_t eccSign(const unsigned char* data, uint32_t dataLength, unsigned char* signature, uint32_t* signatureLength,
                const unsigned char* key, int32_t keyLength, const char* password);

// 0 when the DER signature is valid for SHA-256 of the data under the public key, else 22.
int32_t eccVerifySign(const unsigned char* signature, int32_t signatureLength, const unsigned char* data,
                      uint32_t dataLength, const unsigned char* publicKey, int32_t publicKeyLength);

// ECDH P-256 secret (32 bytes, big-endian X). In-memory mode (null or empty password): the
// private key is EC key material; PFX mode: it is the PFX file's path. 0 or 24; the output is
// written only on success.
int32_t deriveSecretKey(unsigned char* secret, uint32_t* secretLength, const unsigned char* peerPublicKey,
                        int32_t peerPublicKeyLength, const unsigned char* privateKey, int32_t privateKeyLength,
                        const char* password);

// The private key of PFX bytes opened with the password, for any number of agreements with
// deriveSecretKeyWithKey: what PFX mode does before it agrees, so a caller may do it once and keep
// the key. The key has agreed once already (with its own point). 0 or 24.
int32_t importPfxAgreementKey(const unsigned char* pfx, size_t length, const char* password,
                              platform::cng::KeyHandle& key);
// PFX mode's agreement with a key from importPfxAgreementKey. 0 or 24; the output is written only
// on success.
int32_t deriveSecretKeyWithKey(unsigned char* secret, uint32_t* secretLength, const unsigned char* peerPublicKey,
                               int32_t peerPublicKeyLength, const platform::cng::KeyHandle& key);

}  // namespace ecckeys
