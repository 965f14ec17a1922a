// A deciphered block from the card (its first byte picks the modulus size it is judged against):
// the branch-free padding check must agree with a plain reading of the type 2 rules.
#include <cstdint>
#include <cstdlib>

#include "card/Pkcs1Type2.h"

namespace {

bool plainCheck(const uint8_t* block, size_t length, size_t expected, size_t* offset) {
  *offset = 0;
  if (length != expected || length < 11 || block[0] != 0x00 || block[1] != 0x02) return false;
  for (size_t i = 2; i < length; ++i) {
    if (block[i] != 0) continue;
    if (i < 10) return false;
    *offset = i + 1;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t sizes[] = {128, 256, 384, 512};
  const size_t expected = (data[0] & 0x80) != 0 ? size - 1 : sizes[data[0] & 3];
  size_t offset = 0;
  size_t plainOffset = 0;
  const bool good = pkcs1::unpadType2(data + 1, size - 1, expected, &offset);
  if (good != plainCheck(data + 1, size - 1, expected, &plainOffset) || offset != plainOffset) std::abort();
  if (good && offset > size - 1) std::abort();
  return 0;
}
