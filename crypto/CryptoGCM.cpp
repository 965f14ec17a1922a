/*
 * Builds AES-GCM from single AES-ECB block encryptions and a running GHASH state. prepare derives
 * the hash subkey H = E(K, 0) and the pre-counter block J0 = GHASH(padded nonce || 64-bit bit
 * length of the nonce). applyKeystream XORs the data with E(K, inc32^i(J0)) for i from 1.
 * computeTag hashes the AAD and the ciphertext, then a lengths block, and XORs the result with
 * E(K, J0). Encryption runs the keystream and then tags its own output; decryption verifies the
 * tag before it produces any plaintext, using one GcmSetup per call that is zeroed on destruction.
 */
#include "crypto/CryptoGCM.h"

#include "crypto/GcmMultiply.h"

#include "platform/cng/Memory.h"
#include "platform/cng/SymmetricKey.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kBlock = 16;

// Writes the low 64 bits most significant byte first; for example, 128 becomes seven zero bytes
// followed by 0x80.
void storeBigEndian(uint64_t value, unsigned char* bytes) {
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

// Running GHASH over a stream of segments; each segment is padded to whole blocks on its own, as
// the AAD and the ciphertext are in the tag input.
class Ghash {
 public:
  // The state Y starts at zero, so each Ghash is a fresh GHASH under H.
  explicit Ghash(const unsigned char* h) { std::memcpy(h_, h, kBlock); }
  ~Ghash() {
    platform::cng::secureZero(h_, sizeof h_);
    platform::cng::secureZero(y_, sizeof y_);
  }

  // Padding applies per call, so a 20-byte segment absorbs one full block and then 4 bytes
  // followed by 12 zero bytes.
  void absorbPadded(const unsigned char* data, uint64_t length) {
    while (length >= kBlock) {
      absorbBlock(data);
      data += kBlock;
      length -= kBlock;
    }
    if (length > 0) {
      unsigned char last[kBlock] = {};
      std::memcpy(last, data, static_cast<size_t>(length));
      absorbBlock(last);
    }
  }

  // Y = (Y xor block) * H in GF(2^128).
  void absorbBlock(const unsigned char* block) {
    for (size_t i = 0; i < kBlock; ++i) y_[i] ^= block[i];
    gcmMultiply(y_, h_, y_);
  }

  void result(unsigned char* out) const { std::memcpy(out, y_, kBlock); }

 private:
  unsigned char h_[kBlock];
  unsigned char y_[kBlock] = {};
};

// Only the last 4 bytes count, modulo 2^32: ...00 00 00 FF becomes ...00 00 01 00, and FF FF FF FF
// wraps to zero without carrying into the first 12 bytes.
void inc32(unsigned char* counter) {
  for (int i = 15; i >= 12; --i) {
    if (++counter[i] != 0) break;
  }
}

// Key, hash subkey and pre-counter block J0 of one operation.
struct GcmSetup {
  std::unique_ptr<platform::cng::SymmetricKey> key;
  unsigned char h[kBlock] = {};
  unsigned char j0[kBlock] = {};
  ~GcmSetup() {
    platform::cng::secureZero(h, sizeof h);
    platform::cng::secureZero(j0, sizeof j0);
  }
};

// Every nonce length takes the GHASH path; a 16-byte nonce absorbs one nonce block and then a
// lengths block ending in 0x80 (128 bits).
bool prepare(const unsigned char* keyBytes, uint32_t keyLength, const unsigned char* nonce, uint64_t nonceLength,
             GcmSetup& setup) {
  // An empty nonce would make J0 constant (zero) for the key: refused.
  if (keyBytes == nullptr || nonce == nullptr || nonceLength == 0) return false;
  setup.key = platform::cng::SymmetricKey::create(platform::cng::BlockAlgorithm::Aes, platform::cng::ChainingMode::Ecb,
                                                  keyBytes, keyLength);
  if (!setup.key) return false;
  const unsigned char zero[kBlock] = {};
  // The hash subkey H is the encryption of the all-zero block.
  if (!setup.key->encryptBlock(zero, setup.h)) return false;
  Ghash ghash(setup.h);
  ghash.absorbPadded(nonce, nonceLength);
  unsigned char lengths[kBlock] = {};
  storeBigEndian(nonceLength * 8, lengths + 8);
  ghash.absorbBlock(lengths);
  ghash.result(setup.j0);
  return true;
}

// Counter-mode keystream from inc32(J0); stops at the first failed block encryption. The counter
// blocks of a stretch are encrypted in one ECB call: the same blocks as one call per step, without
// the per-call cost.
bool applyKeystream(GcmSetup& setup, const unsigned char* in, uint64_t length, unsigned char* out) {
  // 64 counter blocks make 1024 bytes per ECB call.
  constexpr size_t kStretchBlocks = 64;
  unsigned char counter[kBlock];
  unsigned char counters[kStretchBlocks * kBlock];
  unsigned char stream[kStretchBlocks * kBlock];
  std::memcpy(counter, setup.j0, kBlock);
  bool ok = true;
  while (length > 0 && ok) {
    // For 1030 bytes this gives 65 blocks: the first pass covers 64 blocks (1024 bytes), and the
    // second covers 1 block but uses only 6 of its bytes.
    const uint64_t blocks = (length + kBlock - 1) / kBlock;
    const size_t stretch = blocks < kStretchBlocks ? static_cast<size_t>(blocks) : kStretchBlocks;
    for (size_t i = 0; i < stretch; ++i) {
      inc32(counter);
      std::memcpy(counters + i * kBlock, counter, kBlock);
    }
    size_t written = 0;
    // On failure ok turns false, the XOR is skipped and the loop ends, while earlier stretches
    // stay written to out.
    ok = setup.key->encrypt(counters, stretch * kBlock, stream, sizeof stream, &written, nullptr, false);
    const size_t bytes = length < stretch * kBlock ? static_cast<size_t>(length) : stretch * kBlock;
    for (size_t i = 0; ok && i < bytes; ++i) out[i] = in[i] ^ stream[i];
    in += bytes;
    out += bytes;
    length -= bytes;
  }
  platform::cng::secureZero(stream, sizeof stream);
  return ok;
}

bool computeTag(GcmSetup& setup, const unsigned char* aad, uint64_t aadLength, const unsigned char* ciphertext,
                uint64_t ciphertextLength, unsigned char* tag) {
  Ghash ghash(setup.h);
  // A null AAD counts as empty, so the lengths block records 0 bits for it.
  if (aad != nullptr && aadLength > 0) ghash.absorbPadded(aad, aadLength);
  else aadLength = 0;
  ghash.absorbPadded(ciphertext, ciphertextLength);
  unsigned char lengths[kBlock];
  // The final block is [len(AAD)]64 || [len(C)]64, both in bits.
  storeBigEndian(aadLength * 8, lengths);
  storeBigEndian(ciphertextLength * 8, lengths + 8);
  ghash.absorbBlock(lengths);
  unsigned char s[kBlock];
  ghash.result(s);
  unsigned char encryptedJ0[kBlock];
  if (!setup.key->encryptBlock(setup.j0, encryptedJ0)) return false;
  // tag = E(K, J0) xor S; J0 itself is never used for the keystream, which starts at inc32(J0).
  for (size_t i = 0; i < kBlock; ++i) tag[i] = encryptedJ0[i] ^ s[i];
  return true;
}

bool lengthsUsable(uint64_t aadLength, const unsigned char* aad, const void* in, const void* out, uint64_t length,
                   uint64_t capacity) {
  // Bit lengths must fit 64 bits, and the counter must not wrap into J0's keystream (2^32 - 2 blocks).
  constexpr uint64_t kMaxData = ((uint64_t{1} << 32) - 2) * kBlock;
  if (aadLength > (UINT64_MAX >> 3) || length > kMaxData) return false;
  if (aad == nullptr && aadLength != 0) return false;
  // Empty data needs no buffers; otherwise both pointers must be set and the output must hold at
  // least length bytes.
  return length == 0 || (in != nullptr && out != nullptr && capacity >= length);
}

}  // namespace

// Both paths compute the same product; the accelerated one is taken only when the CPU check
// reports it.
void gcmMultiply(const unsigned char* x, const unsigned char* y, unsigned char* result) {
  if (gcm_multiply::acceleratedAvailable()) gcm_multiply::accelerated(x, y, result);
  else gcm_multiply::portable(x, y, result);
}

void gcmGhash(const unsigned char* h, const unsigned char* data, uint64_t dataLength, unsigned char* result) {
  Ghash ghash(h);
  // With null data nothing is absorbed and the result is the zero block.
  if (data != nullptr) ghash.absorbPadded(data, dataLength);
  ghash.result(result);
}

bool manualGcmEncrypt(const unsigned char* key, uint32_t keyLength, const unsigned char* nonce, uint64_t nonceLength,
                      const unsigned char* aad, uint64_t aadLength, const unsigned char* plaintext,
                      uint64_t plaintextLength, unsigned char* output, uint64_t outputCapacity, unsigned char* tag) {
  if (tag == nullptr || !lengthsUsable(aadLength, aad, plaintext, output, plaintextLength, outputCapacity))
    return false;
  GcmSetup setup;
  if (!prepare(key, keyLength, nonce, nonceLength, setup)) return false;
  if (!applyKeystream(setup, plaintext, plaintextLength, output)) return false;
  // The tag covers the ciphertext just written to output, not the plaintext.
  return computeTag(setup, aad, aadLength, output, plaintextLength, tag);
}

bool manualGcmDecrypt(const unsigned char* key, uint32_t keyLength, const unsigned char* nonce, uint64_t nonceLength,
                      const unsigned char* aad, uint64_t aadLength, const unsigned char* ciphertext,
                      uint64_t ciphertextLength, const unsigned char* expectedTag, unsigned char* output,
                      uint64_t outputCapacity) {
  if (expectedTag == nullptr ||
      !lengthsUsable(aadLength, aad, ciphertext, output, ciphertextLength, outputCapacity))
    return false;
  GcmSetup setup;
  if (!prepare(key, keyLength, nonce, nonceLength, setup)) return false;
  unsigned char tag[kBlock];
  if (!computeTag(setup, aad, aadLength, ciphertext, ciphertextLength, tag)) return false;
  // The comparison runs in constant time, so the time taken does not depend on how many leading
  // tag bytes match.
  if (!platform::cng::constantTimeEqual(tag, expectedTag, kBlock)) return false;
  // Scratch first, so that a block failure midway does not leave part of a plaintext behind.
  std::vector<unsigned char> scratch(static_cast<size_t>(ciphertextLength));
  const bool ok = applyKeystream(setup, ciphertext, ciphertextLength, scratch.data());
  // A zero-length message skips the copy, because output may be null in that case.
  if (ok && ciphertextLength > 0) std::memcpy(output, scratch.data(), scratch.size());
  platform::cng::secureZero(scratch.data(), scratch.size());
  return ok;
}
