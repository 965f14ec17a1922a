/*
 * Computes an AES-CMAC tag from single AES block encryptions under an ECB key made from the
 * caller's key bytes. computeTag first derives the two subkeys by doubling the encryption of a
 * zero block. It then CBC-chains every block except the last through AES, masks the last block
 * with one subkey and encrypts it into the tag. Each intermediate block is zeroed before
 * returning.
 */
#include "crypto/CryptoCMAC.h"

#include "common/Logging.h"
#include "platform/cng/Memory.h"
#include "platform/cng/SymmetricKey.h"

#include <cstring>

namespace {

constexpr size_t kBlock = 16;

// Doubling in GF(2^128) as SP 800-38B derives the subkeys: shift left, fold 0x87 into the last
// byte when the top bit fell out.
void doubleBlock(const unsigned char* in, unsigned char* out) {
  const unsigned char carry = in[0] >> 7;
  for (size_t i = 0; i < kBlock - 1; ++i) out[i] = static_cast<unsigned char>((in[i] << 1) | (in[i + 1] >> 7));
  out[kBlock - 1] = static_cast<unsigned char>(in[kBlock - 1] << 1);
  out[kBlock - 1] ^= static_cast<unsigned char>(0x87 & (0 - carry));
}

// The caller's AES key must be ready for single-block encryption; tag must have room for 16 bytes
// and is written only by the final encryption.
bool computeTag(platform::cng::SymmetricKey& aes, const std::vector<unsigned char>& message, unsigned char* tag) {
  unsigned char l[kBlock] = {};
  unsigned char k1[kBlock], k2[kBlock];
  // L is the encryption of the all-zero block, encrypted in place; K1 doubles L and K2 doubles K1.
  if (!aes.encryptBlock(l, l)) return false;
  doubleBlock(l, k1);
  doubleBlock(k1, k2);

  const size_t length = message.size();
  // An empty message still makes one block. For example, 20 bytes give blocks 2, lastStart 16 and
  // lastLength 4; 32 bytes give blocks 2 with a complete 16-byte last block; 0 bytes give blocks 1
  // with lastLength 0.
  const size_t blocks = length == 0 ? 1 : (length + kBlock - 1) / kBlock;
  const size_t lastStart = (blocks - 1) * kBlock;
  const bool lastComplete = length > 0 && length % kBlock == 0;

  unsigned char last[kBlock] = {};
  const size_t lastLength = length - lastStart;
  if (lastLength > 0) std::memcpy(last, message.data() + lastStart, lastLength);
  // A partial or empty last block gets the 0x80 marker right after its data, with zeros after
  // that, and is masked with K2; a complete one is masked with K1. For 20 bytes, last[4] becomes
  // 0x80.
  if (!lastComplete) last[lastLength] = 0x80;
  const unsigned char* subkey = lastComplete ? k1 : k2;
  for (size_t i = 0; i < kBlock; ++i) last[i] ^= subkey[i];

  unsigned char x[kBlock] = {};
  bool ok = true;
  // Covers every block except the last; ok stops the loop at the first failed encryption, and the
  // tag is then not computed.
  for (size_t block = 0; ok && block + 1 < blocks; ++block) {
    for (size_t i = 0; i < kBlock; ++i) x[i] ^= message[block * kBlock + i];
    ok = aes.encryptBlock(x, x);
  }
  for (size_t i = 0; i < kBlock; ++i) x[i] ^= last[i];
  ok = ok && aes.encryptBlock(x, tag);

  // The subkeys and chaining values depend on the key, so they are wiped on success and on failure
  // alike.
  for (unsigned char* secret : {l, k1, k2, last, x}) platform::cng::secureZero(secret, kBlock);
  return ok;
}

}  // namespace

std::vector<unsigned char> CryptoCMAC::getCMAC(std::vector<unsigned char>& key, std::vector<unsigned char>& message) {
  logDebug("[CNG] CryptoCMAC::getCMAC entered (manual SP800-38B)");
  // Any key length the platform refuses makes create fail, and the caller then gets an empty
  // vector.
  auto aes = platform::cng::SymmetricKey::create(platform::cng::BlockAlgorithm::Aes, platform::cng::ChainingMode::Ecb,
                                                 key.data(), key.size());
  if (!aes) return {};
  std::vector<unsigned char> tag(kBlock);
  if (!computeTag(*aes, message, tag.data())) return {};
  return tag;
}
