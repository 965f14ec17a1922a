#pragma once
// Message digests and HMAC computed on the host: the hashing services of the platform's crypto
// provider (one-shot and incremental). Each object serves one digest and one thread at a time.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::cng {

enum class HashAlgorithm { Md5, Sha1, Sha256, Sha384, Sha512 };

// Room that serves every digest of this layer.
inline constexpr size_t kMaxDigestLength = 64;

// Digest length in bytes: 16, 20, 32, 48 or 64.
size_t digestLength(HashAlgorithm algorithm);

// The provider's own digest for the algorithm, for code that hands it to OpenSSL directly.
const EVP_MD* digestOf(HashAlgorithm algorithm);

// The names the code uses for hashes: "MD5", "SHA1", "SHA256", "SHA384", "SHA512" (exact case).
std::optional<HashAlgorithm> hashAlgorithmFromName(std::string_view name);
const char* hashAlgorithmName(HashAlgorithm algorithm);

// An incremental digest or HMAC. Finishing consumes the state: later update/finish calls fail.
class Hasher {
 public:
  // Null only when the provider fails.
  static std::unique_ptr<Hasher> create(HashAlgorithm algorithm);
  // HMAC with the given key (any length, zero included).
  static std::unique_ptr<Hasher> createHmac(HashAlgorithm algorithm, const uint8_t* key, size_t keyLength);

  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  HashAlgorithm algorithm() const { return algorithm_; }
  size_t digestLength() const;

  // A null pointer is allowed with length 0.
  bool update(const uint8_t* data, size_t length);
  // Starts a new digest of the same algorithm in this object, finished or not, without making
  // anything; false for an HMAC or when the provider fails (the object is then of no further use).
  bool restart();
  // An independent copy of the state reached so far; null once finished or when the provider fails.
  std::unique_ptr<Hasher> duplicate() const;
  // Writes digestLength() bytes; false when capacity is smaller (nothing written) or the
  // provider fails.
  bool finish(uint8_t* digest, size_t capacity);
  // The digest, empty on failure.
  std::vector<uint8_t> finish();

 private:
  struct State;
  Hasher(HashAlgorithm algorithm, std::unique_ptr<State> state);
  HashAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

// One-shot digest into a caller's buffer; false when capacity < digestLength(algorithm).
bool hash(HashAlgorithm algorithm, const uint8_t* data, size_t length, uint8_t* digest, size_t capacity);
// One-shot digest; empty on failure.
std::vector<uint8_t> hash(HashAlgorithm algorithm, const uint8_t* data, size_t length);
std::vector<uint8_t> hash(HashAlgorithm algorithm, const std::vector<uint8_t>& data);

// One-shot HMAC; empty on failure.
std::vector<uint8_t> hmac(HashAlgorithm algorithm, const uint8_t* key, size_t keyLength, const uint8_t* data,
                          size_t length);
std::vector<uint8_t> hmac(HashAlgorithm algorithm, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);

}  // namespace platform::cng
