/*
 * Thin wrappers over OpenSSL's cleanse and constant-time comparison that guard against null
 * pointers and zero lengths.
 */
#include "platform/cng/Memory.h"

#include <openssl/crypto.h>

namespace platform::cng {

void secureZero(void* buffer, size_t length) {
  if (buffer != nullptr && length > 0) OPENSSL_cleanse(buffer, length);
}

bool constantTimeEqual(const void* a, const void* b, size_t length) {
  // Zero bytes compare equal, even when a pointer is null.
  if (length == 0) return true;
  if (a == nullptr || b == nullptr) return false;
  return CRYPTO_memcmp(a, b, length) == 0;
}

}  // namespace platform::cng
