// The list readers of the command answers: a count claim and a list claim of 16-byte ids, which
// the caller then reads count x 16 bytes from. Whatever the claims say, a list handed out must
// hold every id its count promises.
//
// Input: byte 0 chooses the list (finger, credential or certificate) and whether the list claim
// is a byte string or a number; bytes 1-4 are the count (little-endian); the rest is the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/DeviceCommands.h"
#include "transport/PKSC11USBDeviceInterface.h"
#include "transport/Token.h"

namespace {

constexpr uint16_t kFingerCount = 125;
constexpr uint16_t kFingerList = 126;
constexpr uint16_t kIdCount = 116;
constexpr uint16_t kIdList = 115;

struct ListReaders : PKSC11USBDeviceInterface {
  using PKSC11USBDeviceInterface::readIdList;
};

// Reads every id the way the handler does.
void readEvery(const unsigned char* ids, int count) {
  volatile unsigned char sink = 0;
  for (int i = 0; i < count * 16; ++i) sink ^= ids[i];
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size - 5 > 0xFFFF) return 0;
  const uint8_t options = data[0];
  uint32_t count = 0;
  std::memcpy(&count, data + 1, 4);
  // An exact-size copy, so any read past the list is caught.
  std::vector<uint8_t> list(data + 5, data + size);
  const bool fingers = (options & 3) == 0;
  const uint16_t countTag = fingers ? kFingerCount : kIdCount;
  const uint16_t listTag = fingers ? kFingerList : kIdList;

  Token answer(nullptr, "fuzz", "SERIAL", 0);
  answer.addInt32(answer.payloadClaims(), countTag, static_cast<int32_t>(count));
  if (options & 4) {
    answer.addInt32(answer.payloadClaims(), listTag, static_cast<int32_t>(list.size()));
  } else {
    answer.addBytes(answer.payloadClaims(), listTag, list.empty() ? nullptr : list.data(),
                    static_cast<uint16_t>(list.size()));
  }

  unsigned char* ids = nullptr;
  int listed = -1;
  int result = fingers ? DeviceCommands::readFingerList(answer, &ids, &listed)
                       : ListReaders::readIdList(answer, answer.payloadClaims(), countTag, listTag, "", "", "", &ids,
                                                 &listed);
  if (result == 0) {
    if (ids == nullptr || listed < 0) std::abort();
    readEvery(ids, listed);
  } else if (ids != nullptr) {
    std::abort();  // a refused list hands nothing out
  }
  delete[] ids;
  return 0;
}
