/*
 * AES-GCM encryption and decryption over OpenSSL's EVP cipher interface. Both entry points check
 * their own buffers, then share two helpers. prepare picks the cipher by key length and feeds in
 * key, nonce and AAD; transform runs the bytes through in one update. They differ at the end:
 * encryption reads the tag out after finalising, while decryption sets the expected tag before
 * finalising and lets that step decide.
 */
#include "platform/cng/AesGcm.h"

#include "platform/cng/LibraryContext.h"
#include "platform/cng/Memory.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

namespace platform::cng {
namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// Any key length other than 16, 24 or 32 bytes gives null, which prepare reports as a refusal.
const EVP_CIPHER* gcmCipher(size_t keyLength) {
  switch (keyLength) {
    case 16: return fetchedCipher("AES-128-GCM");
    case 24: return fetchedCipher("AES-192-GCM");
    case 32: return fetchedCipher("AES-256-GCM");
    default: return nullptr;
  }
}

// OpenSSL's update and control calls take int lengths, so larger sizes are refused rather than cut
// short by the casts.
bool fitsInt(size_t length) { return length <= static_cast<size_t>(INT_MAX); }

// Sets up key, nonce and AAD; null on any refusal.
Context prepare(bool encrypting, const uint8_t* key, size_t keyLength, const uint8_t* nonce, size_t nonceLength,
                const uint8_t* aad, size_t aadLength) {
  const EVP_CIPHER* cipher = gcmCipher(keyLength);
  if (cipher == nullptr || key == nullptr || nonce == nullptr || nonceLength == 0 || !fitsInt(nonceLength) ||
      (aad == nullptr && aadLength != 0) || !fitsInt(aadLength))
    return nullptr;
  Context context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  const int enc = encrypting ? 1 : 0;
  // The order matters: the cipher is set first without key or nonce, then the nonce length, and
  // only then key and nonce. This way a nonce of other than 12 bytes is read at its set length.
  if (EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceLength), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key, nonce, enc) != 1)
    return nullptr;
  int ignored = 0;
  // AAD goes through an update with a null output buffer, which writes nothing.
  if (aadLength > 0 && EVP_CipherUpdate(context.get(), nullptr, &ignored, aad, static_cast<int>(aadLength)) != 1)
    return nullptr;
  return context;
}

bool transform(EVP_CIPHER_CTX* context, const uint8_t* in, size_t length, uint8_t* out) {
  if (length == 0) return true;
  int written = 0;
  // GCM is a stream mode, so each input byte yields one output byte at once; any other count is
  // treated as failure.
  return EVP_CipherUpdate(context, out, &written, in, static_cast<int>(length)) == 1 &&
         static_cast<size_t>(written) == length;
}

}  // namespace

bool gcmEncrypt(const uint8_t* key, size_t keyLength, const uint8_t* nonce, size_t nonceLength, const uint8_t* aad,
                size_t aadLength, const uint8_t* plaintext, size_t length, uint8_t* ciphertext, size_t capacity,
                uint8_t* tag) {
  if (tag == nullptr || !fitsInt(length) || (length > 0 && (plaintext == nullptr || ciphertext == nullptr)) ||
      capacity < length)
    return false;
  Context context = prepare(true, key, keyLength, nonce, nonceLength, aad, aadLength);
  if (!context || !transform(context.get(), plaintext, length, ciphertext)) return false;
  uint8_t rest[16];
  int finalLength = 0;
  // Finalising writes no further bytes in GCM, and the tag can be read only after it.
  return EVP_CipherFinal_ex(context.get(), rest, &finalLength) == 1 && finalLength == 0 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLength), tag) == 1;
}

bool gcmDecrypt(const uint8_t* key, size_t keyLength, const uint8_t* nonce, size_t nonceLength, const uint8_t* aad,
                size_t aadLength, const uint8_t* ciphertext, size_t length, const uint8_t* tag, uint8_t* plaintext,
                size_t capacity) {
  if (tag == nullptr || !fitsInt(length) || (length > 0 && (ciphertext == nullptr || plaintext == nullptr)) ||
      capacity < length)
    return false;
  Context context = prepare(false, key, keyLength, nonce, nonceLength, aad, aadLength);
  if (!context) return false;
  // The plaintext goes to scratch and reaches the caller only once the tag has been verified.
  std::vector<uint8_t> scratch(length);
  bool ok = transform(context.get(), ciphertext, length, scratch.data()) &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength),
                                const_cast<uint8_t*>(tag)) == 1;
  uint8_t rest[16];
  int finalLength = 0;
  // With the tag set beforehand, finalising succeeds only when the computed tag matches it.
  ok = ok && EVP_CipherFinal_ex(context.get(), rest, &finalLength) == 1 && finalLength == 0;
  if (ok && length > 0) std::copy(scratch.begin(), scratch.end(), plaintext);
  // Scratch is wiped on success and failure alike.
  secureZero(scratch.data(), scratch.size());
  return ok;
}

}  // namespace platform::cng
