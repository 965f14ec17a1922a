#pragma once
// Reading and setting bytes of the virtual chip's DeviceInfo file (E002) behind the card
// interface's back, as another process or the card itself would change them.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/card/ChipOnFakeReader.h"

namespace card_test {

constexpr uint16_t kDeviceInfoFile = 0xE002;

inline uint8_t infoByte(const ChipOnFakeReader& bench, size_t index) {
  return (*bench.chip.fileContent(kDeviceInfoFile))[index];
}

// A little-endian time of eight bytes (100-107 first password change, 108-115 single sign-on).
inline uint64_t infoTime(const ChipOnFakeReader& bench, size_t offset) {
  const Bytes image = *bench.chip.fileContent(kDeviceInfoFile);
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | image[offset + i];
  return value;
}

inline void setInfoBytes(ChipOnFakeReader& bench, const std::vector<std::pair<size_t, uint8_t>>& bytes) {
  Bytes image = *bench.chip.fileContent(kDeviceInfoFile);
  for (const auto& [index, value] : bytes) image[index] = value;
  ASSERT_TRUE(bench.chip.setFileContent(kDeviceInfoFile, image));
}

}  // namespace card_test
