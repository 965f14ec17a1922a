#pragma once
// The cryptographic operations of the token protocol, in the shapes the claims container and the
// session challenge need them: random bytes for IV and AAD, AES-256-GCM / CBC over the payload,
// ECDSA P-256 request signatures with the client identity, answer verification, and the P-256
// key agreement of the session challenge. One narrow seam, so the protocol code does not depend on
// how the library's crypto classes spell their arguments.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace token_crypto {

// Payload encryption types of claim 8.
constexpr uint32_t kPayloadPlain = 0;
constexpr uint32_t kPayloadGcm = 1;
constexpr uint32_t kPayloadCbc = 2;

// Result codes, those of the library's crypto classes.
constexpr int kAesFailed = 11;
constexpr int kRandomFailed = 13;
constexpr int kFileUnreadable = 7;
constexpr int kPfxUnusable = 8;
constexpr int kSignFailed = 21;
constexpr int kVerifyFailed = 22;
constexpr int kKeyPairFailed = 23;
constexpr int kDeriveFailed = 24;

using SessionKey = std::array<uint8_t, 32>;

// 0 or kRandomFailed.
int randomBytes(uint8_t* out, size_t length);

// AES-256-GCM; the output is the ciphertext followed by the 16-byte tag. 0 or kAesFailed.
int encryptGcm(const SessionKey& key, const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength,
               const uint8_t* plaintext, size_t length, std::vector<uint8_t>& out);
// GCM (input = ciphertext || tag) or CBC with PKCS #7 padding (`aad` unused). 0 or kAesFailed.
int decryptGcm(const SessionKey& key, const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength,
               const uint8_t* input, size_t length, std::vector<uint8_t>& plaintext);
int decryptCbc(const SessionKey& key, const uint8_t* iv, size_t ivLength, const uint8_t* input, size_t length,
               std::vector<uint8_t>& plaintext);

// ECDSA P-256 over SHA-256 of the data, DER signature out. `keyData` names a PFX file, or holds the
// PFX bytes themselves; with an empty password it is EC private-key material. 0, 7, 8 or 21.
int eccSign(const uint8_t* data, size_t length, const std::string& keyData, const std::string& password,
            std::vector<uint8_t>& signature);
// 0 when the DER signature verifies under the public key (SubjectPublicKeyInfo, certificate or
// raw point); kVerifyFailed otherwise.
int eccVerify(const uint8_t* signature, size_t signatureLength, const uint8_t* data, size_t length,
              const uint8_t* publicKey, size_t publicKeyLength);

// A fresh P-256 key pair: SubjectPublicKeyInfo (91 bytes) and SEC1 ECPrivateKey (121 bytes).
// 0 or kKeyPairFailed.
int createKeyPair(std::vector<uint8_t>& publicKey, std::vector<uint8_t>& privateKey);
// ECDH: the big-endian X coordinate of the shared point. The peer key is a SubjectPublicKeyInfo or
// a certificate. In-memory mode with the SEC1/PKCS #8 private key; 0 or kDeriveFailed.
int deriveWithPrivateKey(const std::vector<uint8_t>& peerKey, const std::vector<uint8_t>& privateKey,
                         SessionKey& secret);
// PFX mode: the private key of the PFX file at `pfxPath`, opened with `password`.
int deriveWithPfx(const std::vector<uint8_t>& peerKey, const std::string& pfxPath, const std::string& password,
                  SessionKey& secret);

// A client credential's private key, decoded from the PFX bytes of its file once and kept for
// every later agreement; holders share it, and it is freed with the last of them.
class ClientKey;
using ClientKeyRef = std::shared_ptr<const ClientKey>;
// 0, or kDeriveFailed when the bytes are no PFX or the password does not open them.
int decodeClientKey(const std::vector<uint8_t>& pfx, const std::string& password, ClientKeyRef& key);
// PFX mode's agreement with a decoded key: the same secret as deriveWithPfx with its file.
int deriveWithClientKey(const std::vector<uint8_t>& peerKey, const ClientKey& key, SessionKey& secret);

}  // namespace token_crypto
