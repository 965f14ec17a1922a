// GENERAL AUTHENTICATE answers of PACE: the inner object of every step's tag and the checks on the
// chip's points. Byte 0 is the tag asked for, the rest the answer.
#include <cstdint>
#include <cstdlib>

#include "card/PaceCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t tag = data[0];
  const pace::Bytes answer(data + 1, data + size);
  pace::Bytes value = pace::parseGaResponse(answer, tag);
  if (!value.empty()) {
    if (answer.size() < 4 || answer[0] != 0x7C || answer[2] != tag || value.size() != answer[3]) std::abort();
    if (value.size() > answer.size() - 4) std::abort();
  }
  if (pace::isUsablePoint(value)) {
    EcPoint point = pace::toPoint(value);
    if (pace::isInfinity(point) || pace::encode(point) != value) std::abort();
  }
  return 0;
}
