// AES on the host with key bytes the caller passes: neither the token nor the AES-key cache takes
// part. Output buffers are malloc'ed (input length plus 32) and belong to the caller, who frees them.
#include <cstdlib>
#include <string>

#include "common/Logging.h"
#include "crypto/CryptoAES.h"
#include "handler/PKSC11Handler.h"

namespace {

// Each output buffer is the input length plus this many bytes, and the same figure is passed as
// its capacity. For example, 20 bytes of data get a 52-byte buffer.
constexpr uint64_t kOutputSlack = 32;
// Only the CBC modes are padded. GCM and ECB data go to the cipher with kNoPadding.
constexpr uint32_t kPkcs7Padding = 1;
constexpr uint32_t kNoPadding = 0;
constexpr int kCbcIvLength = 16;

bool isCbc(int mode) { return mode == ENCRYPTION_AES_128_CBC || mode == ENCRYPTION_AES_256_CBC; }
bool isGcm(int mode) { return mode == ENCRYPTION_AES_128_GCM || mode == ENCRYPTION_AES_256_GCM; }

// The key bytes the mode reads: 16 for the AES-128 modes, 32 for the AES-256 ones.
int keyBytesOfMode(int mode) {
  switch (mode) {
    case ENCRYPTION_AES_128_CBC:
    case ENCRYPTION_AES_128_GCM:
    case ENCRYPTION_AES_128_ECB:
      return 16;
    default:
      return 32;
  }
}

// Used with keyBytesOfMode: a 24-byte key fits the AES-128 modes (24 ≥ 16) but not the AES-256
// ones (24 < 32). A 20-byte key fails outright.
bool isAesKeyLength(int length) { return length == 16 || length == 24 || length == 32; }

// The caller's key length is the size of the buffer behind `key`: the mode must not read past it.
bool keyFitsMode(int keyLength, int mode) { return isAesKeyLength(keyLength) && keyLength >= keyBytesOfMode(mode); }

// Zero-length AAD may be null. A negative length is refused.
bool validAad(const unsigned char* aad, int aadLength) {
  return aadLength == 0 || (aadLength > 0 && aad != nullptr);
}

// The length is widened to 64 bits before the slack is added, so INT_MAX + 32 cannot overflow.
// Callers have already refused lengths of 0 or less. The memory comes from malloc and is released
// with free.
unsigned char* allocateOutput(int inputLength) {
  return static_cast<unsigned char*>(std::malloc(static_cast<uint64_t>(inputLength) + kOutputSlack));
}

}  // namespace

int PKSC11Handler::encryptAes(const char* serial, const unsigned char* key, int keyLength,
                              const unsigned char* data, int dataLength, unsigned char** output,
                              int* outputLength, bool /*unused*/, const unsigned char* iv, int ivLength,
                              const unsigned char* aad, int aadLength, EncryptionType type) {
  logDebug("PKSC11Handler::encryptAes");
  // The EncryptionType value is compared as an int against the ENCRYPTION_AES_* constants
  // throughout.
  const int mode = static_cast<int>(type);
  // Return codes: -1 bad input, -2 missing output pointers, -3 wrong IV or nonce length, -4 no
  // memory, -5 cipher failure. *outputLength is written only on success.
  if (serial == nullptr || key == nullptr || data == nullptr || dataLength <= 0 || !keyFitsMode(keyLength, mode) ||
      !validAad(aad, aadLength)) {
    logError("encryptAes: Invalid input parameters.");
    return -1;
  }
  if (output == nullptr || outputLength == nullptr) {
    logError("encryptAes: Output pointers are null.");
    return -2;
  }
  if (isCbc(mode) && (iv == nullptr || ivLength != kCbcIvLength)) {
    logError("encryptAes: AES-CBC requires 16-byte IV.");
    return -3;
  }
  if (isGcm(mode) && (iv == nullptr || (ivLength != 12 && ivLength != 16))) {
    logError("encryptAes: AES-GCM requires 12- or 16-byte nonce.");
    return -3;
  }
  // *output is set before the null test, so a failed allocation leaves the caller's pointer null.
  unsigned char* buffer = allocateOutput(dataLength);
  *output = buffer;
  if (buffer == nullptr) {
    logError("encryptAes: Memory allocation failed for output buffer.");
    return -4;
  }
  // ECB takes no IV: none is handed on, so that a stray pointer is never read.
  const bool takesIv = isCbc(mode) || isGcm(mode);
  uint64_t written = 0;
  // Only GCM receives the AAD. CBC and ECB get a null pointer and length 0, whatever the caller
  // passed.
  const int status = CryptoAES().aesEncrypt(mode, isCbc(mode) ? kPkcs7Padding : kNoPadding, data,
                                            static_cast<uint64_t>(dataLength), buffer,
                                            static_cast<uint64_t>(dataLength) + kOutputSlack, &written, key,
                                            takesIv ? iv : nullptr, takesIv ? ivLength : 0,
                                            isGcm(mode) ? aad : nullptr, isGcm(mode) ? aadLength : 0);
  if (status != 0) {
    logError("encryptAes: Encryption failed. Status = " + std::to_string(status));
    // On failure the buffer is freed and the caller's pointer cleared, so no output is handed
    // over.
    std::free(buffer);
    *output = nullptr;
    return -5;
  }
  *outputLength = static_cast<int>(written);
  logError("encryptAes: Successfully encrypted " + std::to_string(written) + " bytes for serial = " +
           std::string(serial) + " using mode " + (isGcm(mode) ? "GCM" : "CBC"));
  return 0;
}

int PKSC11Handler::decryptAes(const char* serial, const unsigned char* key, int keyLength,
                              const unsigned char* data, int dataLength, unsigned char** output,
                              int* outputLength, bool /*unused*/, const unsigned char* iv, int ivLength) {
  logDebug("PKSC11Handler::decryptAes");
  // Decryption is CBC only, with the mode picked from the key length. Codes: -1 bad input, -2
  // missing outputs, -4 bad IV, -5 key length, -6 no memory, -7 cipher failure.
  if (serial == nullptr || key == nullptr || data == nullptr || dataLength <= 0) {
    logError("decryptAes: Invalid input parameters");
    return -1;
  }
  if (output == nullptr || outputLength == nullptr) {
    logError("decryptAes: Output pointers are null.");
    return -2;
  }
  if (iv == nullptr || ivLength != kCbcIvLength) {
    logError("Invalid or missing IV for AES-CBC decryption.");
    return -4;
  }
  // Unlike encryptAes, a 24-byte key is refused here, because only the two CBC modes below can be
  // chosen.
  if (keyLength != 16 && keyLength != 32) {
    logError("Unsupported AES key length: " + std::to_string(keyLength));
    return -5;
  }
  // A 16-byte key selects AES-128-CBC and a 32-byte key selects AES-256-CBC.
  const int mode = keyLength == 16 ? ENCRYPTION_AES_128_CBC : ENCRYPTION_AES_256_CBC;
  unsigned char* buffer = allocateOutput(dataLength);
  *output = buffer;
  if (buffer == nullptr) {
    logError("Failed to allocate memory for decrypted output.");
    return -6;
  }
  uint64_t written = 0;
  // PKCS7 padding is asked for, as encryptAes uses for CBC. The count in written becomes the
  // caller's output length.
  const int status = CryptoAES().aesDecrypt(mode, kPkcs7Padding, data, static_cast<uint64_t>(dataLength), buffer,
                                            static_cast<uint64_t>(dataLength) + kOutputSlack, &written, key, iv,
                                            ivLength, nullptr, 0);
  if (status != 0) {
    logError("AES decryption failed. Status: " + std::to_string(status));
    std::free(buffer);
    *output = nullptr;
    return -7;
  }
  *outputLength = static_cast<int>(written);
  logError("decryptAes: Successfully decrypted " + std::to_string(written) + " bytes for serial = " +
           std::string(serial));
  return 0;
}
