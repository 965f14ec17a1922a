#include "crypto/CryptoHash.h"

#include "common/LogInsideGate.h"
#include "common/Logging.h"
#include "crypto/HashContext.h"

#include <atomic>
#include <iterator>
#include <optional>

namespace {

constexpr int32_t kUnsupported = -2;
constexpr int32_t kNullContext = 4;
constexpr int32_t kHashFailed = 27;

std::optional<platform::cng::HashAlgorithm> algorithmOf(int32_t code) {
  using platform::cng::HashAlgorithm;
  switch (code) {
    case 1: return HashAlgorithm::Sha1;
    case 3: return HashAlgorithm::Sha256;
    case 4: return HashAlgorithm::Sha384;
    case 5: return HashAlgorithm::Sha512;
    case 9: return HashAlgorithm::Md5;
    default: return std::nullopt;
  }
}

// One ended state per algorithm is kept for the next state opened: a digest of a few bytes (a
// module's C_Digest) would otherwise cost more in making and freeing its state than in hashing.
// Only atomic exchanges: any thread may end a state another opened, and a fork at any point leaves
// the child a slot that is empty or holds a state nobody else uses. Never freed: what is kept
// stays reachable until the process ends.
std::atomic<HashContext*> g_spare[10] = {};

std::atomic<HashContext*>* spareSlotOf(int32_t algorithm) {
  return algorithm >= 0 && static_cast<size_t>(algorithm) < std::size(g_spare) ? &g_spare[algorithm] : nullptr;
}

// A kept state of the algorithm started afresh, or null when none is kept (or it would not start).
HashContext* reusedState(int32_t algorithm) {
  std::atomic<HashContext*>* slot = spareSlotOf(algorithm);
  HashContext* state = slot ? slot->exchange(nullptr, std::memory_order_acquire) : nullptr;
  if (state == nullptr || state->hasher->restart()) return state;
  delete state;
  return nullptr;
}

// Keeps a state whose digest ended well for the next initHash, or frees it.
void release(HashContext* state, bool finished) {
  std::atomic<HashContext*>* slot = finished && state->hasher ? spareSlotOf(state->algorithm) : nullptr;
  HashContext* empty = nullptr;
  if (slot && slot->compare_exchange_strong(empty, state, std::memory_order_release)) return;
  delete state;
}

}  // namespace

CryptoHash::CryptoHash() = default;
CryptoHash::~CryptoHash() = default;

int32_t CryptoHash::generateHash(int32_t algorithm, const unsigned char* input, uint32_t inputLength,
                                 unsigned char* digest, uint32_t digestCapacity, uint32_t* digestLength) {
  logDebug("[CNG] CryptoHash::generateHash entered");
  const auto hashAlgorithm = algorithmOf(algorithm);
  if (!hashAlgorithm) return kUnsupported;
  auto hasher = platform::cng::Hasher::create(*hashAlgorithm);
  if (!hasher || !hasher->update(input, inputLength) || !hasher->finish(digest, digestCapacity)) return kHashFailed;
  if (digestLength != nullptr) *digestLength = static_cast<uint32_t>(hasher->digestLength());
  return 0;
}

// Opened without the library's gate (handler/ExportsCrypto.cpp): its line is written inside it.
int32_t CryptoHash::initHash(int32_t algorithm, HashContext** context) {
  logDebugInsideGate("[CNG] CryptoHash::initHash entered");
  const auto hashAlgorithm = algorithmOf(algorithm);
  if (!hashAlgorithm) return kUnsupported;
  if (context == nullptr) return kHashFailed;
  if (HashContext* kept = reusedState(algorithm)) {
    *context = kept;
    return 0;
  }
  auto hasher = platform::cng::Hasher::create(*hashAlgorithm);
  if (!hasher) return kHashFailed;
  auto* state = new HashContext;
  state->algorithm = algorithm;
  state->digestLength = static_cast<uint32_t>(hasher->digestLength());
  state->hasher = std::move(hasher);
  *context = state;
  return 0;
}

int32_t CryptoHash::updateHash(HashContext* context, const unsigned char* input, uint32_t inputLength) {
  if (context == nullptr) return kNullContext;
  if (!context->hasher || !context->hasher->update(input, inputLength)) return kHashFailed;
  return 0;
}

int32_t CryptoHash::finalHash(HashContext* context, unsigned char* digest, uint32_t digestCapacity,
                              uint32_t* digestLength) {
  if (context == nullptr) return kNullContext;
  const bool finished = context->hasher && context->hasher->finish(digest, digestCapacity);
  const uint32_t length = context->digestLength;
  release(context, finished);
  if (!finished) return kHashFailed;
  if (digestLength != nullptr) *digestLength = length;
  return 0;
}
