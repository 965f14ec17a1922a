#include "crypto/CryptoHash.h"

#include "common/Logging.h"
#include "crypto/HashContext.h"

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

int32_t CryptoHash::initHash(int32_t algorithm, HashContext** context) {
  logDebug("[CNG] CryptoHash::initHash entered");
  const auto hashAlgorithm = algorithmOf(algorithm);
  if (!hashAlgorithm) return kUnsupported;
  if (context == nullptr) return kHashFailed;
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
  delete context;
  if (!finished) return kHashFailed;
  if (digestLength != nullptr) *digestLength = length;
  return 0;
}
