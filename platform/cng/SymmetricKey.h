#pragma once
// A symmetric block-cipher key bound to its chaining mode, the counterpart of a CNG key handle:
// AES (16, 24 or 32-byte keys) and triple DES (24 bytes, or 16 for the two-key form) in ECB or
// CBC mode. The key schedule is made once, so the many single-block calls of the own GCM and CMAC
// stay cheap. One object serves one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::cng {

enum class BlockAlgorithm { Aes, TripleDes };
enum class ChainingMode { Ecb, Cbc };

class SymmetricKey {
 public:
  // Null when the key length does not suit the algorithm, or the provider fails.
  static std::unique_ptr<SymmetricKey> create(BlockAlgorithm algorithm, ChainingMode mode, const uint8_t* key,
                                              size_t keyLength);

  ~SymmetricKey();
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;

  BlockAlgorithm algorithm() const { return algorithm_; }
  ChainingMode mode() const { return mode_; }
  size_t blockLength() const;  // 16 for AES, 8 for triple DES

  // Bytes an operation writes at most: with padding on, encryption rounds up to the next whole
  // block (a full extra block when already aligned); otherwise the input length.
  size_t outputRoom(size_t inputLength, bool padding) const;

  // Encrypts `length` bytes into `out` (which may be `in` itself).
  // - Padding off: `length` must be a multiple of the block length.
  // - Padding on: PKCS #7 padding of 1 to blockLength() bytes is appended.
  // - CBC: `iv` (blockLength() bytes) is read and replaced by the last ciphertext block, so that
  //   consecutive calls continue one chain. A null `iv` uses the key's own chain, which starts at
  //   zero and continues from call to call. ECB ignores `iv`.
  // False (nothing stored through `written`) when the length is not aligned, `capacity` is too
  // small, or the provider fails.
  bool encrypt(const uint8_t* in, size_t length, uint8_t* out, size_t capacity, size_t* written, uint8_t* iv,
               bool padding);

  // Decrypts `length` bytes (a multiple of the block length) into `out`. With padding on, the
  // PKCS #7 padding is checked and removed, and nothing at all is written to `out` when it is bad.
  // `capacity` must hold the whole decrypted input (before removing the padding).
  bool decrypt(const uint8_t* in, size_t length, uint8_t* out, size_t capacity, size_t* written, uint8_t* iv,
               bool padding);

  // One block in ECB mode (also on a CBC key, the chain untouched): in and out are blockLength()
  // bytes and may be the same.
  bool encryptBlock(const uint8_t* in, uint8_t* out);

 private:
  struct State;
  SymmetricKey(BlockAlgorithm algorithm, ChainingMode mode, std::unique_ptr<State> state);
  BlockAlgorithm algorithm_;
  ChainingMode mode_;
  std::unique_ptr<State> state_;
};

}  // namespace platform::cng
