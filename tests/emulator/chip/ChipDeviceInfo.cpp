/*
 * Builds the DeviceInfo image from chip configuration and state by writing text and numbers into
 * fixed slots of a zero-filled record.
 */
#include "tests/emulator/chip/ChipDeviceInfo.h"

#include <algorithm>

#include "tests/emulator/chip/ChipFileSystem.h"

namespace velqor::chip {

namespace {

// Copies at most room bytes: longer text is cut and shorter text stays zero-filled. The caller
// must keep at + room inside the image.
void putText(Bytes& image, size_t at, size_t room, const std::string& text) {
  std::copy_n(text.begin(), std::min(room, text.size()), image.begin() + static_cast<long>(at));
}

}  // namespace

Bytes deviceInfoImage(const ChipConfig& config, ChipState state) {
  Bytes image(kDeviceInfoLength, 0);
  image[0] = 0xA7;
  putText(image, 1, 64, config.tokenName);
  putText(image, 66, 16, config.model);
  putText(image, 83, 16, config.firmwareVersion);
  if (state == ChipState::Ready || state == ChipState::Populated) {
    // Eight bytes little-endian, with the least significant byte at offset 100.
    for (int i = 0; i < 8; ++i) image[100 + i] = static_cast<uint8_t>(config.passwordChangedAtMs >> (8 * i));
    image[116] = 1;
  }
  image[118] = 8;
  image[120] = 1;
  return image;
}

}  // namespace velqor::chip
