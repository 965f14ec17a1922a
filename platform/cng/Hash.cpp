#include "platform/cng/Hash.h"

#include "platform/cng/LibraryContext.h"
#include "platform/fork_gate.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>
#include <iterator>

namespace platform::cng {

// A fetched digest lives as long as the process (the context is never released), so each is
// looked up in the context's cache once and then read without a lock: every hash starts here, and
// the cache's lock and name compares would cost a host hash of a few bytes as much as the hashing.
// Only atomics: a fork at any point leaves the child a usable slot.
const EVP_MD* digestOf(HashAlgorithm algorithm) {
  static std::atomic<const EVP_MD*> kept[5] = {};
  const auto slot = static_cast<size_t>(algorithm);
  if (slot >= std::size(kept)) return nullptr;
  const EVP_MD* md = kept[slot].load(std::memory_order_acquire);
  if (md != nullptr) return md;
  // The fetch takes OpenSSL's and the context's locks: inside the gate, for callers that run
  // outside it once the digest is kept (the host hashes of the exports).
  fork_gate::Entry inside;
  md = fetchedDigest(hashAlgorithmName(algorithm));
  if (md != nullptr) kept[slot].store(md, std::memory_order_release);
  return md;
}

namespace {

// Fetched once: fetching per HMAC would dominate the many short HMACs of PBKDF2.
EVP_MAC* hmacAlgorithm() { return fetchedMac("HMAC"); }

}  // namespace

struct Hasher::State {
  EVP_MD_CTX* digest = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  bool finished = false;
  ~State() {
    EVP_MD_CTX_free(digest);
    EVP_MAC_CTX_free(mac);
  }
};

size_t digestLength(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5: return 16;
    case HashAlgorithm::Sha1: return 20;
    case HashAlgorithm::Sha256: return 32;
    case HashAlgorithm::Sha384: return 48;
    case HashAlgorithm::Sha512: return 64;
  }
  return 0;
}

std::optional<HashAlgorithm> hashAlgorithmFromName(std::string_view name) {
  if (name == "MD5") return HashAlgorithm::Md5;
  if (name == "SHA1") return HashAlgorithm::Sha1;
  if (name == "SHA256") return HashAlgorithm::Sha256;
  if (name == "SHA384") return HashAlgorithm::Sha384;
  if (name == "SHA512") return HashAlgorithm::Sha512;
  return std::nullopt;
}

const char* hashAlgorithmName(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5: return "MD5";
    case HashAlgorithm::Sha1: return "SHA1";
    case HashAlgorithm::Sha256: return "SHA256";
    case HashAlgorithm::Sha384: return "SHA384";
    case HashAlgorithm::Sha512: return "SHA512";
  }
  return "";
}

Hasher::Hasher(HashAlgorithm algorithm, std::unique_ptr<State> state)
    : algorithm_(algorithm), state_(std::move(state)) {}

Hasher::~Hasher() = default;

std::unique_ptr<Hasher> Hasher::create(HashAlgorithm algorithm) {
  const EVP_MD* md = digestOf(algorithm);
  if (md == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  state->digest = EVP_MD_CTX_new();
  if (state->digest == nullptr || EVP_DigestInit_ex(state->digest, md, nullptr) != 1) return nullptr;
  return std::unique_ptr<Hasher>(new Hasher(algorithm, std::move(state)));
}

std::unique_ptr<Hasher> Hasher::createHmac(HashAlgorithm algorithm, const uint8_t* key, size_t keyLength) {
  EVP_MAC* mac = hmacAlgorithm();
  const EVP_MD* md = digestOf(algorithm);
  if (mac == nullptr || md == nullptr || (key == nullptr && keyLength != 0)) return nullptr;
  auto state = std::make_unique<State>();
  state->mac = EVP_MAC_CTX_new(mac);
  if (state->mac == nullptr) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  // An empty HMAC key is legal; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmptyKey[1] = {0};
  if (EVP_MAC_init(state->mac, keyLength == 0 ? kEmptyKey : key, keyLength, params) != 1) return nullptr;
  return std::unique_ptr<Hasher>(new Hasher(algorithm, std::move(state)));
}

size_t Hasher::digestLength() const { return platform::cng::digestLength(algorithm_); }

bool Hasher::update(const uint8_t* data, size_t length) {
  if (state_->finished || (data == nullptr && length != 0)) return false;
  if (length == 0) return true;
  if (state_->mac != nullptr) return EVP_MAC_update(state_->mac, data, length) == 1;
  return EVP_DigestUpdate(state_->digest, data, length) == 1;
}

bool Hasher::restart() {
  state_->finished = true;
  if (state_->mac != nullptr || EVP_DigestInit_ex(state_->digest, digestOf(algorithm_), nullptr) != 1) return false;
  state_->finished = false;
  return true;
}

std::unique_ptr<Hasher> Hasher::duplicate() const {
  if (state_->finished) return nullptr;
  auto state = std::make_unique<State>();
  if (state_->mac != nullptr) {
    state->mac = EVP_MAC_CTX_dup(state_->mac);
    if (state->mac == nullptr) return nullptr;
  } else {
    state->digest = EVP_MD_CTX_new();
    if (state->digest == nullptr || EVP_MD_CTX_copy_ex(state->digest, state_->digest) != 1) return nullptr;
  }
  return std::unique_ptr<Hasher>(new Hasher(algorithm_, std::move(state)));
}

bool Hasher::finish(uint8_t* digest, size_t capacity) {
  const size_t needed = digestLength();
  if (state_->finished || digest == nullptr || capacity < needed) return false;
  state_->finished = true;
  if (state_->mac != nullptr) {
    size_t written = 0;
    return EVP_MAC_final(state_->mac, digest, &written, capacity) == 1 && written == needed;
  }
  unsigned int written = 0;
  return EVP_DigestFinal_ex(state_->digest, digest, &written) == 1 && written == needed;
}

std::vector<uint8_t> Hasher::finish() {
  std::vector<uint8_t> digest(digestLength());
  if (!finish(digest.data(), digest.size())) return {};
  return digest;
}

bool hash(HashAlgorithm algorithm, const uint8_t* data, size_t length, uint8_t* digest, size_t capacity) {
  auto hasher = Hasher::create(algorithm);
  return hasher && hasher->update(data, length) && hasher->finish(digest, capacity);
}

std::vector<uint8_t> hash(HashAlgorithm algorithm, const uint8_t* data, size_t length) {
  auto hasher = Hasher::create(algorithm);
  if (!hasher || !hasher->update(data, length)) return {};
  return hasher->finish();
}

std::vector<uint8_t> hash(HashAlgorithm algorithm, const std::vector<uint8_t>& data) {
  return hash(algorithm, data.data(), data.size());
}

std::vector<uint8_t> hmac(HashAlgorithm algorithm, const uint8_t* key, size_t keyLength, const uint8_t* data,
                          size_t length) {
  auto hasher = Hasher::createHmac(algorithm, key, keyLength);
  if (!hasher || !hasher->update(data, length)) return {};
  return hasher->finish();
}

std::vector<uint8_t> hmac(HashAlgorithm algorithm, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  return hmac(algorithm, key.data(), key.size(), data.data(), data.size());
}

}  // namespace platform::cng
