/*
 * Runs AES in CBC, ECB or GCM through an init, update and final sequence held in one heap
 * AesContext, and offers one-shot aesEncrypt and aesDecrypt that chain those three steps. It also
 * provides a 3DES-CBC decrypt and random bytes. An init clears the context, selects the chaining
 * from the mode number and imports the key. CBC and ECB updates process whole blocks through the
 * platform key and keep the tail in pending. GCM only buffers its input until the final step,
 * which uses the platform GCM for 12-byte nonces and manualGcm for other nonce lengths. Results
 * are 0 on success and 11, 12 or 13 on failure.
 */
#include "crypto/CryptoAES.h"

#include "common/Logging.h"
#include "crypto/AesContext.h"
#include "crypto/CryptoGCM.h"
#include "platform/cng/AesGcm.h"
#include "platform/cng/Memory.h"
#include "platform/cng/Random.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Error codes: 11 for any AES step, 12 for 3DES, 13 for random bytes.
constexpr int32_t kAesFailed = 11;
constexpr int32_t kTripleDesFailed = 12;
constexpr int32_t kRandomFailed = 13;
constexpr size_t kBlock = 16;
constexpr size_t kTagLength = 16;
// Only this nonce length goes to the platform GCM; any other length sets ownGcm at init.
constexpr size_t kPlatformGcmNonceLength = 12;

// The platform layer reports no status codes; these are the ones the equivalent CNG calls give,
// so the GCM failure line keeps its usual shape.
constexpr unsigned long kStatusUnsuccessful = 0xC0000001UL;
constexpr unsigned long kStatusBufferTooSmall = 0xC0000023UL;

// Zeroes the bytes before clearing. As a template it serves both plain vectors and SecureBytes.
template <typename Allocator>
void wipe(std::vector<unsigned char, Allocator>& bytes) {
  platform::cng::secureZero(bytes.data(), bytes.size());
  bytes.clear();
}

void store(uint64_t* target, uint64_t value) {
  if (target != nullptr) *target = value;
}

// Modes 1, 3 and 5 take 16-byte keys; modes 2, 4 and 6, and any other value, take 32 bytes.
size_t keyLengthOf(int32_t mode) { return (mode == 1 || mode == 3 || mode == 5) ? 16 : 32; }

// An empty AAD or input is passed as null together with length 0.
template <typename Allocator>
const unsigned char* orNull(const std::vector<unsigned char, Allocator>& bytes) {
  return bytes.empty() ? nullptr : bytes.data();
}

// For example, status 0xC0000023, 5 pending bytes and a 12-byte nonce give "…NTSTATUS=0xC0000023
// pendingSize=5 nonceSize=12". The 16-byte buffer holds the 10 characters plus the terminator.
std::string gcmEncryptFailure(unsigned long status, size_t pendingSize, size_t nonceSize) {
  char statusText[16];
  std::snprintf(statusText, sizeof statusText, "0x%08lX", status);
  return std::string("aesEncryptFinal: GCM BCryptEncrypt failed NTSTATUS=") + statusText +
         " pendingSize=" + std::to_string(pendingSize) + " nonceSize=" + std::to_string(nonceSize);
}

}  // namespace

// Restores the defaults that AesContext's member initializers give, so a reused context starts
// like a new one.
void cleanupContext(AesContext& context) {
  context.key.reset();
  wipe(context.iv);
  wipe(context.aad);
  wipe(context.nonce);
  wipe(context.tag);
  wipe(context.pending);
  wipe(context.gcmKey);
  context.gcm = context.ecb = context.cbc = false;
  context.ownGcm = false;
  context.padding = true;
  context.mode = 0;
  context.encrypting = true;
}

CryptoAES::CryptoAES() : context_(nullptr) { ensureContext(); }

// Wiping before delete keeps key bytes and unprocessed plaintext out of the freed memory.
CryptoAES::~CryptoAES() {
  if (context_ != nullptr) cleanupContext(*context_);
  delete context_;
}

int32_t CryptoAES::ensureContext() {
  if (context_ == nullptr) context_ = new AesContext;
  return 0;
}

// The context object stays allocated, so a later init can reuse it.
int32_t CryptoAES::releaseKey() {
  if (context_ != nullptr) cleanupContext(*context_);
  return 0;
}

// Sets exactly one chaining flag for modes 1–6. An out-of-range mode leaves the flags alone;
// initContext has already cleared them.
bool CryptoAES::initAlgo(int32_t mode) {
  if (context_ == nullptr || mode < 1 || mode > 6) return false;
  context_->cbc = mode == 1 || mode == 2;
  context_->gcm = mode == 3 || mode == 4;
  context_->ecb = mode == 5 || mode == 6;
  return true;
}

// GCM keeps the raw key bytes, because both GCM routes take the key on every call. CBC and ECB
// build a platform key object bound to their chaining. initAlgo must have run first, or nothing is
// imported.
bool CryptoAES::importKey(const unsigned char* key, uint32_t keyLength) {
  if (context_ == nullptr || key == nullptr) return false;
  if (context_->gcm) {
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) return false;
    context_->gcmKey.assign(key, key + keyLength);
    return true;
  }
  if (!context_->cbc && !context_->ecb) return false;
  const auto chaining = context_->cbc ? platform::cng::ChainingMode::Cbc : platform::cng::ChainingMode::Ecb;
  context_->key = platform::cng::SymmetricKey::create(platform::cng::BlockAlgorithm::Aes, chaining, key, keyLength);
  return context_->key != nullptr;
}

int32_t CryptoAES::initContext(bool encrypting, int32_t mode, uint32_t padding, const unsigned char* key,
                               const unsigned char* iv, int32_t ivLength, const unsigned char* aad,
                               int32_t aadLength) {
  if (context_ == nullptr) return kAesFailed;
  AesContext& context = *context_;
  // Clearing first keeps the key, IV, tag or buffered input of an earlier operation out of this
  // one. After a failed init the context stays cleared, with only mode and encrypting set.
  cleanupContext(context);
  context.encrypting = encrypting;
  context.mode = mode;
  if (!initAlgo(mode)) {
    if (encrypting) logError("aesEncryptInit: initAlgo failed");
    return kAesFailed;
  }
  if (!importKey(key, static_cast<uint32_t>(keyLengthOf(mode)))) {
    if (encrypting) logError("aesEncryptInit: importKey failed");
    return kAesFailed;
  }
  context.padding = padding != 0;
  // CBC without an IV leaves iv empty, and runBlocks then passes no chain. ECB ignores iv.
  if (context.cbc && iv != nullptr && ivLength >= 1) context.iv.assign(iv, iv + ivLength);
  if (context.gcm) {
    // Without a nonce every message under the key would share one keystream.
    if (iv == nullptr || ivLength < 1) {
      if (encrypting) logError("aesEncryptInit: GCM nonce missing");
      return kAesFailed;
    }
    context.nonce.assign(iv, iv + ivLength);
    if (aad != nullptr && aadLength >= 1) context.aad.assign(aad, aad + aadLength);
    // The tag starts as 16 zero bytes. The encrypt final fills it; aesDecrypt overwrites it with
    // the received tag after this init.
    context.tag.assign(kTagLength, 0);
    // For example, a 16-byte nonce sets ownGcm, and both finals then use manualGcmEncrypt or
    // manualGcmDecrypt.
    context.ownGcm = context.nonce.size() != kPlatformGcmNonceLength;
  }
  context.pending.clear();
  return 0;
}

int32_t CryptoAES::aesEncryptInit(int32_t mode, uint32_t padding, const unsigned char* key, const unsigned char* iv,
                                  int32_t ivLength, const unsigned char* aad, int32_t aadLength) {
  return initContext(true, mode, padding, key, iv, ivLength, aad, aadLength);
}

int32_t CryptoAES::aesDecryptInit(int32_t mode, uint32_t padding, const unsigned char* key, const unsigned char* iv,
                                  int32_t ivLength, const unsigned char* aad, int32_t aadLength) {
  return initContext(false, mode, padding, key, iv, ivLength, aad, aadLength);
}

// Whole blocks through the context's key, without padding; the CBC chain advances in the context.
bool CryptoAES::runBlocks(bool encrypting, const unsigned char* input, uint64_t length, unsigned char* output,
                          uint64_t capacity) {
  AesContext& context = *context_;
  unsigned char* chain = nullptr;
  // The chain points into context.iv itself, so each call continues the CBC chain from the
  // previous one. An IV that is not 16 bytes makes the call return false.
  if (context.cbc && !context.iv.empty()) {
    if (context.iv.size() != kBlock) return false;  // the platform refuses an IV of another length
    chain = context.iv.data();
  }
  size_t written = 0;
  const size_t room = static_cast<size_t>(capacity);
  return encrypting ? context.key->encrypt(input, length, output, room, &written, chain, false)
                    : context.key->decrypt(input, length, output, room, &written, chain, false);
}

int32_t CryptoAES::aesEncryptUpdate(const unsigned char* input, uint64_t inputLength, unsigned char* output,
                                    uint64_t outputCapacity, uint64_t* written) {
  if (context_ == nullptr || !context_->hasKey() || (input == nullptr && inputLength > 0)) return kAesFailed;
  AesContext& context = *context_;
  // An input of null with length 0 inserts an empty range.
  context.pending.insert(context.pending.end(), input, input + inputLength);
  if (context.gcm) {
    store(written, 0);
    return 0;
  }
  // Only whole blocks are encrypted now. For example, 5 pending bytes plus 40 new bytes make 45;
  // 32 are encrypted and 13 stay for later. The output must have room for those 32 bytes.
  const size_t whole = context.pending.size() - context.pending.size() % kBlock;
  if (whole > 0) {
    if (!runBlocks(true, context.pending.data(), whole, output, outputCapacity)) {
      logError("aesEncryptUpdate: BCryptEncrypt failed");
      return kAesFailed;
    }
    // The plaintext just encrypted is zeroed before the remaining tail moves to the front.
    platform::cng::secureZero(context.pending.data(), whole);
    context.pending.erase(context.pending.begin(), context.pending.begin() + whole);
  }
  store(written, whole);
  return 0;
}

int32_t CryptoAES::encryptFinalGcm(unsigned char* output, uint64_t outputCapacity, uint64_t* written) {
  AesContext& context = *context_;
  const size_t length = context.pending.size();
  // The output holds the ciphertext followed by the 16-byte tag. For example, 20 pending bytes
  // need capacity 36, and the cipher gets 20 bytes of room so it cannot reach the tag's place.
  // Capacity 35 fails before any GCM call.
  const bool roomy = outputCapacity >= length + kTagLength;
  const uint64_t cipherRoom = roomy ? outputCapacity - kTagLength : 0;
  if (context.ownGcm) {
    if (!roomy || !manualGcmEncrypt(context.gcmKey.data(), static_cast<uint32_t>(context.gcmKey.size()),
                                    context.nonce.data(), context.nonce.size(), orNull(context.aad),
                                    context.aad.size(), orNull(context.pending), length, output, cipherRoom,
                                    context.tag.data())) {
      logError("aesEncryptFinal: manual GCM encrypt failed");
      return kAesFailed;
    }
  } else if (!roomy || !platform::cng::gcmEncrypt(context.gcmKey.data(), context.gcmKey.size(), context.nonce.data(),
                                                  context.nonce.size(), orNull(context.aad), context.aad.size(),
                                                  orNull(context.pending), length, output, cipherRoom,
                                                  context.tag.data())) {
    // Lack of room is logged with the buffer-too-small status; any other failure is logged as
    // unsuccessful.
    logError(gcmEncryptFailure(roomy ? kStatusUnsuccessful : kStatusBufferTooSmall, length, context.nonce.size()));
    return kAesFailed;
  }
  std::memcpy(output + length, context.tag.data(), kTagLength);
  wipe(context.pending);
  store(written, length + kTagLength);
  return 0;
}

int32_t CryptoAES::aesEncryptFinal(unsigned char* output, uint64_t outputCapacity, uint64_t* written) {
  if (context_ == nullptr || !context_->hasKey()) return kAesFailed;
  AesContext& context = *context_;
  if (context.gcm) return encryptFinalGcm(output, outputCapacity, written);

  // Swapping leaves pending empty on every path from here, including the early returns.
  secure::SecureBytes last;
  last.swap(context.pending);
  if (!context.padding && last.size() % kBlock != 0) {
    wipe(last);
    logError("aesEncryptFinal: input not block-aligned and padding disabled");
    return kAesFailed;
  }
  // With padding off, an empty tail produces no output. With padding on, even an empty tail goes
  // to the platform, which adds the padding.
  if (!context.padding && last.empty()) {
    store(written, 0);
    return 0;
  }
  unsigned char* chain = nullptr;
  bool ok = true;
  if (context.cbc && !context.iv.empty()) {
    // A wrong IV length sets ok to false, so the encrypt call below is skipped and the failure is
    // logged.
    ok = context.iv.size() == kBlock;
    chain = context.iv.data();
  }
  size_t count = 0;
  ok = ok && context.key->encrypt(last.data(), last.size(), output, static_cast<size_t>(outputCapacity), &count, chain,
                                  context.padding);
  wipe(last);
  if (!ok) {
    logError("aesEncryptFinal: BCryptEncrypt failed");
    return kAesFailed;
  }
  store(written, count);
  return 0;
}

int32_t CryptoAES::aesDecryptUpdate(const unsigned char* input, uint64_t inputLength, unsigned char* output,
                                    uint64_t outputCapacity, uint64_t* written) {
  if (context_ == nullptr || !context_->hasKey() || (input == nullptr && inputLength > 0)) return kAesFailed;
  AesContext& context = *context_;
  context.pending.insert(context.pending.end(), input, input + inputLength);
  if (context.gcm) {
    store(written, 0);
    return 0;
  }
  // With padding on, the last full block stays behind so that the final step sees the padding.
  const size_t available = context.pending.size();
  // For example, with padding on and 48 bytes pending, 32 are decrypted now and 16 are held back;
  // 40 pending gives 16 now and 24 held. With padding off, 40 pending gives 32 now and 8 held.
  const size_t holdBack = context.padding ? kBlock : 0;
  if (available < kBlock || available <= holdBack) {
    store(written, 0);
    return 0;
  }
  const size_t now = (available - holdBack) / kBlock * kBlock;
  if (now > 0) {
    if (!runBlocks(false, context.pending.data(), now, output, outputCapacity)) {
      logError("aesDecryptUpdate: BCryptDecrypt failed");
      return kAesFailed;
    }
    context.pending.erase(context.pending.begin(), context.pending.begin() + now);
  }
  store(written, now);
  return 0;
}

int32_t CryptoAES::decryptFinalBlocks(unsigned char* output, uint64_t outputCapacity, uint64_t* written) {
  AesContext& context = *context_;
  secure::SecureBytes rest;
  rest.swap(context.pending);
  const size_t length = rest.size();
  if (length == 0) {
    store(written, 0);
    return 0;
  }
  if (length % kBlock != 0) {
    logError("aesDecryptFinal: residual not block-aligned");
    return kAesFailed;
  }
  // Decryption goes into scratch because the plain length is only known after the padding is read,
  // and the caller's output may be smaller than the padded length.
  secure::SecureBytes scratch(length);
  int32_t result = 0;
  size_t plainLength = length;
  if (!runBlocks(false, rest.data(), length, scratch.data(), scratch.size())) {
    logError("aesDecryptFinal: BCryptDecrypt failed");
    result = kAesFailed;
  } else if (context.padding) {
    // PKCS7 rule: the last byte n must be 1–16, and the last n bytes must all equal n. For
    // example, a block ending 03 03 03 leaves 13 bytes of a 16-byte block, while a last byte of 00
    // or 11 is refused.
    const size_t pad = scratch[length - 1];
    if (pad < 1 || pad > kBlock || pad > length) {
      logError("aesDecryptFinal: invalid PKCS7 padding");
      result = kAesFailed;
    } else {
      // The check stops at the first mismatch, so only one error is logged.
      for (size_t i = 0; i < pad && result == 0; ++i) {
        if (scratch[length - 1 - i] != pad) {
          logError("aesDecryptFinal: corrupt PKCS7 padding");
          result = kAesFailed;
        }
      }
      plainLength = length - pad;
    }
  }
  if (result == 0 && plainLength > outputCapacity) {
    logError("aesDecryptFinal: output buffer too small");
    result = kAesFailed;
  }
  // Nothing is copied on failure, so the caller's output never gets unverified bytes.
  if (result == 0) {
    if (plainLength > 0) std::memcpy(output, scratch.data(), plainLength);
    store(written, plainLength);
  }
  wipe(scratch);
  return result;
}

int32_t CryptoAES::decryptFinalGcm(unsigned char* output, uint64_t outputCapacity, uint64_t* written) {
  AesContext& context = *context_;
  // The expected tag must already be in context.tag; aesDecrypt puts it there. The GCM plaintext
  // has the same length as the ciphertext.
  const size_t length = context.pending.size();
  if (context.ownGcm) {
    if (!manualGcmDecrypt(context.gcmKey.data(), static_cast<uint32_t>(context.gcmKey.size()), context.nonce.data(),
                          context.nonce.size(), orNull(context.aad), context.aad.size(), orNull(context.pending),
                          length, context.tag.data(), output, outputCapacity)) {
      logError("aesDecryptFinal: manual GCM decrypt/tag verification failed");
      return kAesFailed;
    }
  } else if (!platform::cng::gcmDecrypt(context.gcmKey.data(), context.gcmKey.size(), context.nonce.data(),
                                        context.nonce.size(), orNull(context.aad), context.aad.size(),
                                        orNull(context.pending), length, context.tag.data(), output,
                                        static_cast<size_t>(outputCapacity))) {
    logError("aesDecryptFinal: GCM tag verification failed");
    return kAesFailed;
  }
  context.pending.clear();
  store(written, length);
  return 0;
}

int32_t CryptoAES::aesDecryptFinal(unsigned char* output, uint64_t outputCapacity, uint64_t* written) {
  if (context_ == nullptr || !context_->hasKey()) return kAesFailed;
  return context_->gcm ? decryptFinalGcm(output, outputCapacity, written)
                       : decryptFinalBlocks(output, outputCapacity, written);
}

int32_t CryptoAES::aesEncrypt(int32_t mode, uint32_t padding, const unsigned char* input, uint64_t inputLength,
                              unsigned char* output, uint64_t outputCapacity, uint64_t* outputLength,
                              const unsigned char* key, const unsigned char* iv, int32_t ivLength,
                              const unsigned char* aad, int32_t aadLength) {
  logDebug("[CNG] CryptoAES::aesEncrypt entered");
  int32_t result = aesEncryptInit(mode, padding, key, iv, ivLength, aad, aadLength);
  if (result != 0) {
    logError("aesEncrypt: aesEncryptInit failed");
    return result;
  }
  uint64_t updated = 0;
  result = aesEncryptUpdate(input, inputLength, output, outputCapacity, &updated);
  if (result != 0) {
    logError("aesEncrypt: aesEncryptUpdate failed");
    return result;
  }
  uint64_t finished = 0;
  // For GCM, updated is 0, so the final writes ciphertext and tag from the start of output. For
  // example, ECB with padding off and 32 bytes of input gives 32 from the update and 0 from the
  // final.
  result = aesEncryptFinal(output + updated, outputCapacity - updated, &finished);
  if (result != 0) {
    logError("aesEncrypt: aesEncryptFinal failed");
    return result;
  }
  store(outputLength, updated + finished);
  return 0;
}

int32_t CryptoAES::aesDecrypt(int32_t mode, uint32_t padding, const unsigned char* input, uint64_t inputLength,
                              unsigned char* output, uint64_t outputCapacity, uint64_t* outputLength,
                              const unsigned char* key, const unsigned char* iv, int32_t ivLength,
                              const unsigned char* aad, int32_t aadLength) {
  logDebug("[CNG] CryptoAES::aesDecrypt entered");
  const bool gcm = mode == 3 || mode == 4;
  uint64_t cipherLength = inputLength;
  if (gcm) {
    // GCM input is the ciphertext followed by a 16-byte tag. For example, 52 bytes split into 36
    // of ciphertext and the last 16 as the tag.
    if (input == nullptr || inputLength < kTagLength) return kAesFailed;
    cipherLength = inputLength - kTagLength;
  }
  int32_t result = aesDecryptInit(mode, padding, key, iv, ivLength, aad, aadLength);
  if (result != 0) return result;
  // The tag is assigned after the init, because the init resets it to zeros.
  if (gcm) context_->tag.assign(input + cipherLength, input + inputLength);
  uint64_t updated = 0;
  result = aesDecryptUpdate(input, cipherLength, output, outputCapacity, &updated);
  if (result != 0) return result;
  uint64_t finished = 0;
  result = aesDecryptFinal(output + updated, outputCapacity - updated, &finished);
  if (result != 0) return result;
  store(outputLength, updated + finished);
  return 0;
}

int32_t CryptoAES::decryp3des(const unsigned char* input, uint32_t inputLength, unsigned char* output,
                              uint32_t outputCapacity, uint32_t* outputLength, const unsigned char* key,
                              const unsigned char* iv, int32_t ivLength) {
  logDebug("[CNG] CryptoAES::decryp3des entered");
  if (ivLength != 8 || iv == nullptr) {
    logError("decryp3des: IV must be 8 bytes!");
    return kTripleDesFailed;
  }
  // The 3DES key is always read as 24 bytes in CBC mode; the decrypt below passes true for
  // padding. A null key fails like a failed key creation.
  auto tripleDes = key == nullptr ? nullptr
                                  : platform::cng::SymmetricKey::create(platform::cng::BlockAlgorithm::TripleDes,
                                                                        platform::cng::ChainingMode::Cbc, key, 24);
  if (!tripleDes) {
    logError("decryp3des: BCryptGenerateSymmetricKey failed");
    return kTripleDesFailed;
  }
  unsigned char chain[8];
  std::memcpy(chain, iv, sizeof chain);  // the caller's IV stays as it was
  size_t written = 0;
  if (!tripleDes->decrypt(input, inputLength, output, outputCapacity, &written, chain, true)) {
    logError("decryp3des: BCryptDecrypt failed");
    return kTripleDesFailed;
  }
  if (outputLength != nullptr) *outputLength = static_cast<uint32_t>(written);
  logDebug("decryp3des: Decryption success");
  return 0;
}

int32_t CryptoAES::generateRandomBytes(unsigned char* buffer, uint32_t length) {
  // A length of 0 with a non-null buffer is passed on to the platform.
  if (buffer == nullptr) return kRandomFailed;
  return platform::cng::randomBytes(buffer, length) ? 0 : kRandomFailed;
}
