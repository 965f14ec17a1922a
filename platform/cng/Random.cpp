#include "platform/cng/Random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/cng/LibraryContext.h"

namespace platform::cng {

bool randomBytes(uint8_t* buffer, size_t length) {
  if (buffer == nullptr) return false;
  if (length == 0) return true;
  // The context's own generator, asked directly: RAND_bytes would first ask for a RAND method
  // that a host's default ENGINE may have set. EVP_RAND_generate slices large requests itself.
  OSSL_LIB_CTX* context = libraryContext();
  EVP_RAND_CTX* generator = context != nullptr ? RAND_get0_public(context) : nullptr;
  return generator != nullptr && EVP_RAND_generate(generator, buffer, length, 0, 0, nullptr, 0) == 1;
}

std::vector<uint8_t> randomBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  if (length > 0 && !randomBytes(bytes.data(), length)) return {};
  return bytes;
}

}  // namespace platform::cng
