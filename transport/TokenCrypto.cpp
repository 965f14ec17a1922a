/*
 * Wraps the library's AES and ECC key routines behind checked calls. Each function first checks
 * that lengths fit the library's 32-bit parameters. It then lets the library write into a local
 * buffer sized for the largest expected output and checks the reported written length. Only then
 * is the result swapped or copied into the caller's vector or SessionKey, so those outputs are
 * left unchanged on failure. Failed cipher outputs and the private-key working buffer are zeroed
 * by wipe before they are freed. Every AES call builds its own CryptoAES object, so these
 * functions share no state.
 */
#include "transport/TokenCrypto.h"

#include "crypto/CryptoAES.h"
#include "crypto/CryptoECCKeys.h"

namespace token_crypto {
namespace {

constexpr int32_t kModeAes256Cbc = 2;
constexpr int32_t kModeAes256Gcm = 4;
constexpr size_t kTagLength = 16;
constexpr size_t kMaxSignature = 80;
constexpr size_t kMaxPublicKey = 128;
constexpr size_t kMaxPrivateKey = 160;

// The library takes lengths as int32_t, so a value above 0x7FFFFFFF would turn negative in the
// casts below.
bool fitsInt32(size_t length) { return length <= 0x7FFFFFFF; }

// The volatile pointer keeps these stores from being optimised away as dead writes to a buffer
// that is about to be freed.
void wipe(std::vector<uint8_t>& bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

int randomBytes(uint8_t* out, size_t length) {
  // The library's count is uint32_t, so a longer request is refused instead of being truncated by
  // the cast.
  if (!out || length > 0xFFFFFFFFu) return kRandomFailed;
  CryptoAES aes;
  return aes.generateRandomBytes(out, static_cast<uint32_t>(length)) == 0 ? 0 : kRandomFailed;
}

int encryptGcm(const SessionKey& key, const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength,
               const uint8_t* plaintext, size_t length, std::vector<uint8_t>& out) {
  if (!fitsInt32(ivLength) || !fitsInt32(aadLength)) return kAesFailed;
  // The output is the ciphertext plus the 16-byte tag. For example, 100 plaintext bytes need 116
  // bytes, and any written count other than exactly 116 is treated as a failure.
  std::vector<uint8_t> result(length + kTagLength);
  uint64_t written = 0;
  CryptoAES aes;
  int32_t code = aes.aesEncrypt(kModeAes256Gcm, 0, plaintext, length, result.data(), result.size(), &written,
                                key.data(), iv, static_cast<int32_t>(ivLength), aad, static_cast<int32_t>(aadLength));
  if (code != 0 || written != result.size()) {
    wipe(result);
    return kAesFailed;
  }
  out.swap(result);
  return 0;
}

int decryptGcm(const SessionKey& key, const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength,
               const uint8_t* input, size_t length, std::vector<uint8_t>& plaintext) {
  if (length < kTagLength || ivLength == 0 || !fitsInt32(ivLength) || !fitsInt32(aadLength)) return kAesFailed;
  // The plaintext is at most the input length minus the tag. The +1 keeps the buffer non-empty
  // when the input is only a tag: 16 bytes in gives a 1-byte buffer, with 0 bytes written.
  std::vector<uint8_t> result(length - kTagLength + 1);  // never a zero-sized buffer
  uint64_t written = 0;
  CryptoAES aes;
  int32_t code = aes.aesDecrypt(kModeAes256Gcm, 0, input, length, result.data(), result.size(), &written, key.data(),
                                iv, static_cast<int32_t>(ivLength), aad, static_cast<int32_t>(aadLength));
  // A written count above length minus the tag cannot be a real plaintext. Otherwise the buffer is
  // trimmed to exactly the bytes written.
  if (code != 0 || written > length - kTagLength) {
    wipe(result);
    return kAesFailed;
  }
  result.resize(written);
  plaintext.swap(result);
  return 0;
}

int decryptCbc(const SessionKey& key, const uint8_t* iv, size_t ivLength, const uint8_t* input, size_t length,
               std::vector<uint8_t>& plaintext) {
  // CBC needs a 16-byte IV and whole 16-byte blocks: 48 input bytes pass, while 50 or 0 are
  // refused before the library is called.
  if (ivLength != 16 || length == 0 || length % 16 != 0) return kAesFailed;
  std::vector<uint8_t> result(length);
  uint64_t written = 0;
  CryptoAES aes;
  int32_t code = aes.aesDecrypt(kModeAes256Cbc, 1, input, length, result.data(), result.size(), &written, key.data(),
                                iv, static_cast<int32_t>(ivLength), nullptr, 0);
  // Padding removal leaves written at or below the input length, and the buffer is trimmed to that
  // count.
  if (code != 0 || written > length) {
    wipe(result);
    return kAesFailed;
  }
  result.resize(written);
  plaintext.swap(result);
  return 0;
}

int eccSign(const uint8_t* data, size_t length, const std::string& keyData, const std::string& password,
            std::vector<uint8_t>& signature) {
  // Empty key data is refused here, so the library is never asked to sign with nothing.
  if (!fitsInt32(length) || !fitsInt32(keyData.size()) || keyData.empty()) return kSignFailed;
  std::vector<uint8_t> out(kMaxSignature);
  uint32_t outLength = 0;
  int32_t code = ecckeys::eccSign(data, static_cast<uint32_t>(length), out.data(), &outLength,
                                  reinterpret_cast<const unsigned char*>(keyData.data()),
                                  static_cast<int32_t>(keyData.size()), password.c_str());
  // Library codes pass through unchanged, which is how the file and PFX codes (7, 8) reach
  // callers. Only a zero or oversized signature length maps to kSignFailed.
  if (code != 0) return code;
  if (outLength == 0 || outLength > out.size()) return kSignFailed;
  out.resize(outLength);
  signature.swap(out);
  return 0;
}

int eccVerify(const uint8_t* signature, size_t signatureLength, const uint8_t* data, size_t length,
              const uint8_t* publicKey, size_t publicKeyLength) {
  // The data itself may be empty; only the signature and the key must be non-empty. The data
  // length is capped at the uint32_t range the library accepts.
  if (!signature || !publicKey || signatureLength == 0 || publicKeyLength == 0 || !fitsInt32(signatureLength) ||
      !fitsInt32(publicKeyLength) || length > 0xFFFFFFFFu) {
    return kVerifyFailed;
  }
  int32_t code = ecckeys::eccVerifySign(signature, static_cast<int32_t>(signatureLength), data,
                                        static_cast<uint32_t>(length), publicKey,
                                        static_cast<int32_t>(publicKeyLength));
  return code == 0 ? 0 : kVerifyFailed;
}

int createKeyPair(std::vector<uint8_t>& publicKey, std::vector<uint8_t>& privateKey) {
  std::vector<uint8_t> pub(kMaxPublicKey);
  std::vector<uint8_t> priv(kMaxPrivateKey);
  uint32_t pubLength = 0;
  uint32_t privLength = 0;
  int32_t code = ecckeys::createNewKeyPair(pub.data(), &pubLength, priv.data(), &privLength);
  // A zero or out-of-range length counts as failure even when the library returned 0. In that case
  // kKeyPairFailed is reported instead of the library's 0.
  if (code != 0 || pubLength == 0 || privLength == 0 || pubLength > pub.size() || privLength > priv.size()) {
    wipe(priv);
    return code != 0 ? code : kKeyPairFailed;
  }
  pub.resize(pubLength);
  // The key is copied into an exact-size vector so that the 160-byte working buffer can be wiped
  // before it is freed.
  std::vector<uint8_t> keep(priv.begin(), priv.begin() + privLength);
  wipe(priv);
  publicKey.swap(pub);
  privateKey.swap(keep);
  return 0;
}

int deriveWithPrivateKey(const std::vector<uint8_t>& peerKey, const std::vector<uint8_t>& privateKey,
                         SessionKey& secret) {
  if (peerKey.empty() || privateKey.empty() || !fitsInt32(peerKey.size()) || !fitsInt32(privateKey.size())) {
    return kDeriveFailed;
  }
  // The secret is derived into a local key and copied out only when exactly 32 bytes were
  // reported, so a short result never leaves a partial secret.
  SessionKey out{};
  uint32_t outLength = 0;
  int32_t code = ecckeys::deriveSecretKey(out.data(), &outLength, peerKey.data(), static_cast<int32_t>(peerKey.size()),
                                          privateKey.data(), static_cast<int32_t>(privateKey.size()), nullptr);
  if (code != 0 || outLength != secret.size()) return kDeriveFailed;
  secret = out;
  return 0;
}

int deriveWithPfx(const std::vector<uint8_t>& peerKey, const std::string& pfxPath, const std::string& password,
                  SessionKey& secret) {
  // An empty password would select the in-memory mode and read the path as key material.
  if (peerKey.empty() || pfxPath.empty() || password.empty() || !fitsInt32(peerKey.size()) ||
      !fitsInt32(pfxPath.size())) {
    return kDeriveFailed;
  }
  SessionKey out{};
  uint32_t outLength = 0;
  // The path's bytes go into the key-data argument, and the non-empty password makes the library
  // open them as a PFX file.
  int32_t code = ecckeys::deriveSecretKey(out.data(), &outLength, peerKey.data(), static_cast<int32_t>(peerKey.size()),
                                          reinterpret_cast<const unsigned char*>(pfxPath.data()),
                                          static_cast<int32_t>(pfxPath.size()), password.c_str());
  if (code != 0 || outLength != secret.size()) return kDeriveFailed;
  secret = out;
  return 0;
}

// Holds the imported platform key handle. decodeClientKey hands it out as a shared const object,
// so the handle lives as long as any ClientKeyRef does.
class ClientKey {
 public:
  explicit ClientKey(platform::cng::KeyHandle key) : key_(std::move(key)) {}
  const platform::cng::KeyHandle& key() const { return key_; }

 private:
  platform::cng::KeyHandle key_;
};

int decodeClientKey(const std::vector<uint8_t>& pfx, const std::string& password, ClientKeyRef& key) {
  if (pfx.empty() || password.empty()) return kDeriveFailed;
  platform::cng::KeyHandle decoded;
  int32_t code = ecckeys::importPfxAgreementKey(pfx.data(), pfx.size(), password.c_str(), decoded);
  // A library error and an empty handle both count as failure, and `key` is replaced only on
  // success.
  if (code != 0 || !decoded) return kDeriveFailed;
  key = std::make_shared<const ClientKey>(std::move(decoded));
  return 0;
}

int deriveWithClientKey(const std::vector<uint8_t>& peerKey, const ClientKey& key, SessionKey& secret) {
  if (peerKey.empty() || !fitsInt32(peerKey.size())) return kDeriveFailed;
  SessionKey out{};
  uint32_t outLength = 0;
  // The agreement uses the already imported handle, so the PFX is not decoded again for each
  // derivation.
  int32_t code = ecckeys::deriveSecretKeyWithKey(out.data(), &outLength, peerKey.data(),
                                                 static_cast<int32_t>(peerKey.size()), key.key());
  if (code != 0 || outLength != secret.size()) return kDeriveFailed;
  secret = out;
  return 0;
}

}  // namespace token_crypto
