// The chip's answer to INITIALIZE UPDATE (its data, status word taken off), as provisioning reads
// it and then checks its card cryptogram.
#include <cstdlib>
#include <cstring>

#include "card/Scp03Crypto.h"
#include "card/Scp03InitializeUpdate.h"

namespace {

bool sameBytes(const std::vector<uint8_t>& field, const uint8_t* data, size_t at, size_t length) {
  return field.size() == length && std::memcmp(field.data(), data + at, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto response = scp03::parseInitializeUpdateResponse(data, size);
  if (response.has_value() != (size >= 29)) abort();
  if (!response) return 0;
  // Every field is the slice of the answer it stands for.
  if (!sameBytes(response->keyDiversificationData, data, 0, 10) || response->keyVersion != data[10] ||
      !sameBytes(response->cardChallenge, data, 13, 8) || !sameBytes(response->cardCryptogram, data, 21, 8)) {
    abort();
  }
  if (size >= 32 ? !sameBytes(response->sequenceCounter, data, 29, 3) : !response->sequenceCounter.empty()) abort();
  const std::vector<uint8_t> macKey(16, 0x40);
  const std::vector<uint8_t> hostChallenge(8, 0x01);
  (void)scp03::verifyCardCryptogram(macKey, hostChallenge, response->cardChallenge, response->cardCryptogram);
  return 0;
}
