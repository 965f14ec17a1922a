/*
 * Wraps an OpenSSL block cipher, fetched from the library context by algorithm, mode and key
 * length, and does the PKCS #7 padding itself rather than in OpenSSL. create() copies the key and
 * builds the encrypting context at once. The decrypting context and, for CBC keys, a separate ECB
 * context for encryptBlock are built on first use and kept in State. Each encrypt or decrypt call
 * loads the CBC chain into the kept context, runs whole blocks through it and writes the new chain
 * back, so no cipher state carries over between calls except that chain.
 */
#include "platform/cng/SymmetricKey.h"

#include "platform/cng/LibraryContext.h"
#include "platform/cng/Memory.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <vector>

namespace platform::cng {
namespace {

// AES picks its cipher by key length 16, 24 or 32; any other algorithm is treated as triple DES,
// where 16 bytes selects the two-key form and 24 the three-key form. Other lengths give null.
const EVP_CIPHER* cipherOf(BlockAlgorithm algorithm, ChainingMode mode, size_t keyLength) {
  const bool cbc = mode == ChainingMode::Cbc;
  if (algorithm == BlockAlgorithm::Aes) {
    switch (keyLength) {
      case 16: return fetchedCipher(cbc ? "AES-128-CBC" : "AES-128-ECB");
      case 24: return fetchedCipher(cbc ? "AES-192-CBC" : "AES-192-ECB");
      case 32: return fetchedCipher(cbc ? "AES-256-CBC" : "AES-256-ECB");
      default: return nullptr;
    }
  }
  switch (keyLength) {
    case 16: return fetchedCipher(cbc ? "DES-EDE-CBC" : "DES-EDE-ECB");
    case 24: return fetchedCipher(cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB");
    default: return nullptr;
  }
}

const EVP_CIPHER* ecbOf(BlockAlgorithm algorithm, size_t keyLength) {
  return cipherOf(algorithm, ChainingMode::Ecb, keyLength);
}

EVP_CIPHER_CTX* newContext(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypting) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return nullptr;
  // Padding is switched off so the context only ever sees whole blocks; encrypt and decrypt add
  // and check the padding themselves.
  if (EVP_CipherInit_ex(context, cipher, nullptr, key, nullptr, encrypting ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

// Runs the cipher over whole blocks, in slices that fit EVP's int lengths.
bool runBlocks(EVP_CIPHER_CTX* context, const uint8_t* in, size_t length, uint8_t* out) {
  // 2^30 is a multiple of every block length and fits in an int.
  constexpr size_t kSlice = size_t{1} << 30;
  while (length > 0) {
    const size_t slice = length < kSlice ? length : kSlice;
    int written = 0;
    // With padding off nothing is held back, so each slice must come out at its full length.
    if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(slice)) != 1 ||
        static_cast<size_t>(written) != slice)
      return false;
    in += slice;
    out += slice;
    length -= slice;
  }
  return true;
}

}  // namespace

struct SymmetricKey::State {
  std::vector<uint8_t> key;
  const EVP_CIPHER* cipher = nullptr;
  size_t blockLength = 0;
  EVP_CIPHER_CTX* encryptor = nullptr;   // made on first use
  EVP_CIPHER_CTX* decryptor = nullptr;   // made on first use
  EVP_CIPHER_CTX* blockEncryptor = nullptr;  // ECB, for encryptBlock
  std::vector<uint8_t> ownChain;  // the CBC chain used when the caller passes no IV

  ~State() {
    EVP_CIPHER_CTX_free(encryptor);
    EVP_CIPHER_CTX_free(decryptor);
    EVP_CIPHER_CTX_free(blockEncryptor);
    secureZero(key.data(), key.size());
  }

  EVP_CIPHER_CTX* context(bool encrypting) {
    EVP_CIPHER_CTX*& slot = encrypting ? encryptor : decryptor;
    // Built lazily; a failed build leaves the slot null, so the next call tries again.
    if (slot == nullptr) slot = newContext(cipher, key.data(), encrypting);
    return slot;
  }
};

SymmetricKey::SymmetricKey(BlockAlgorithm algorithm, ChainingMode mode, std::unique_ptr<State> state)
    : algorithm_(algorithm), mode_(mode), state_(std::move(state)) {}

SymmetricKey::~SymmetricKey() = default;

std::unique_ptr<SymmetricKey> SymmetricKey::create(BlockAlgorithm algorithm, ChainingMode mode, const uint8_t* key,
                                                   size_t keyLength) {
  const EVP_CIPHER* cipher = cipherOf(algorithm, mode, keyLength);
  if (cipher == nullptr || key == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  state->key.assign(key, key + keyLength);
  state->cipher = cipher;
  state->blockLength = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  state->ownChain.assign(state->blockLength, 0);
  // Make the encryption schedule now, so that a key the provider refuses fails here.
  if (state->context(true) == nullptr) return nullptr;
  return std::unique_ptr<SymmetricKey>(new SymmetricKey(algorithm, mode, std::move(state)));
}

size_t SymmetricKey::blockLength() const { return state_->blockLength; }

size_t SymmetricKey::outputRoom(size_t inputLength, bool padding) const {
  const size_t block = state_->blockLength;
  // Example with AES: 20 bytes padded give (1 + 1) × 16 = 32, and 32 bytes give 48, one whole
  // block of padding.
  return padding ? (inputLength / block + 1) * block : inputLength;
}

bool SymmetricKey::encrypt(const uint8_t* in, size_t length, uint8_t* out, size_t capacity, size_t* written,
                           uint8_t* iv, bool padding) {
  const size_t block = state_->blockLength;
  if ((in == nullptr && length != 0) || written == nullptr) return false;
  if (!padding && length % block != 0) return false;
  const size_t total = outputRoom(length, padding);
  if (total > 0 && (out == nullptr || capacity < total)) return false;
  if (total == 0) {
    *written = 0;
    return true;
  }
  EVP_CIPHER_CTX* context = state_->context(true);
  if (context == nullptr) return false;
  uint8_t* chain = iv != nullptr ? iv : state_->ownChain.data();
  const bool cbc = mode_ == ChainingMode::Cbc;
  // A null cipher and key keep the key schedule and only load the chain as the new IV, so each
  // call starts from the given chain and not from whatever the context held before.
  if (cbc && EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, chain, 1) != 1) return false;

  const size_t whole = length - length % block;
  // The padded last block is built before anything is written, so in == out stays correct.
  uint8_t last[16];
  if (padding) {
    const size_t tail = length - whole;
    // Example with AES and 20 bytes: whole is 16 and tail is 4, so the last block is those 4 bytes
    // followed by twelve bytes of value 12.
    const uint8_t pad = static_cast<uint8_t>(block - tail);
    if (tail > 0) std::memcpy(last, in + whole, tail);
    std::memset(last + tail, pad, pad);
  }
  bool ok = runBlocks(context, in, whole, out);
  if (ok && padding) ok = runBlocks(context, last, block, out + whole);
  secureZero(last, sizeof last);
  if (!ok) return false;
  // The last ciphertext block becomes the chain, whether that is the caller's iv or the key's own.
  if (cbc) std::memcpy(chain, out + total - block, block);
  *written = total;
  return true;
}

bool SymmetricKey::decrypt(const uint8_t* in, size_t length, uint8_t* out, size_t capacity, size_t* written,
                           uint8_t* iv, bool padding) {
  const size_t block = state_->blockLength;
  if ((in == nullptr && length != 0) || written == nullptr || length % block != 0) return false;
  if (length > 0 && (out == nullptr || capacity < length)) return false;
  if (length == 0) {
    // Nothing to strip padding from: an empty input decrypts to nothing either way.
    *written = 0;
    return true;
  }
  EVP_CIPHER_CTX* context = state_->context(false);
  if (context == nullptr) return false;
  uint8_t* chain = iv != nullptr ? iv : state_->ownChain.data();
  const bool cbc = mode_ == ChainingMode::Cbc;
  if (cbc && EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, chain, 0) != 1) return false;

  uint8_t nextChain[16];
  if (cbc) std::memcpy(nextChain, in + length - block, block);  // before an in-place call overwrites it

  if (!padding) {
    if (!runBlocks(context, in, length, out)) return false;
    if (cbc) std::memcpy(chain, nextChain, block);
    *written = length;
    return true;
  }
  // Bad padding must leave the caller's buffer untouched: work in scratch first.
  std::vector<uint8_t> scratch(length);
  bool ok = runBlocks(context, in, length, scratch.data());
  // The last byte gives the pad length, which must be 1 to blockLength, and every one of the last
  // pad bytes must equal it: for example, a final 3 needs the last three bytes all to be 3, and
  // the output is length − 3 bytes.
  const uint8_t pad = scratch[length - 1];
  ok = ok && pad >= 1 && pad <= block;
  for (size_t i = 0; ok && i < pad; ++i) ok = scratch[length - 1 - i] == pad;
  if (ok) {
    std::memcpy(out, scratch.data(), length - pad);
    // The chain moves on only on success, so bad padding leaves iv as it was.
    if (cbc) std::memcpy(chain, nextChain, block);
    *written = length - pad;
  }
  secureZero(scratch.data(), scratch.size());
  return ok;
}

bool SymmetricKey::encryptBlock(const uint8_t* in, uint8_t* out) {
  if (in == nullptr || out == nullptr) return false;
  // An ECB key encrypts a single block with its main context, which holds no chain.
  if (mode_ == ChainingMode::Ecb) {
    EVP_CIPHER_CTX* context = state_->context(true);
    int written = 0;
    return context != nullptr && EVP_CipherUpdate(context, out, &written, in, static_cast<int>(blockLength())) == 1 &&
           written == static_cast<int>(blockLength());
  }
  if (state_->blockEncryptor == nullptr) {
    // A CBC key keeps a separate ECB context under the same key, so encryptBlock leaves the CBC
    // context and its chain alone.
    state_->blockEncryptor = newContext(ecbOf(algorithm_, state_->key.size()), state_->key.data(), true);
    if (state_->blockEncryptor == nullptr) return false;
  }
  int written = 0;
  return EVP_CipherUpdate(state_->blockEncryptor, out, &written, in, static_cast<int>(blockLength())) == 1 &&
         written == static_cast<int>(blockLength());
}

}  // namespace platform::cng
