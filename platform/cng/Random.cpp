#include "platform/cng/Random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace platform::cng {

bool randomBytes(uint8_t* buffer, size_t length) {
  if (buffer == nullptr) return false;
  // RAND_bytes takes an int length; larger requests go in slices.
  while (length > 0) {
    const size_t slice = std::min<size_t>(length, INT_MAX);
    if (RAND_bytes(buffer, static_cast<int>(slice)) != 1) return false;
    buffer += slice;
    length -= slice;
  }
  return true;
}

std::vector<uint8_t> randomBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  if (length > 0 && !randomBytes(bytes.data(), length)) return {};
  return bytes;
}

}  // namespace platform::cng
