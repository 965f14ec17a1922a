// The DeviceInfo file image of a card token (376 bytes; shorter inputs are zero-filled): the
// record's texts never run past their fields and never hold a zero byte.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "card/DeviceInfoImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(deviceinfo::kSize, 0);
  for (size_t i = 0; i < size && i < image.size(); ++i) image[i] = data[i];
  DeviceInfo record;
  deviceinfo::fillRecord(image.data(), record);
  if (record.tokenName.size() > deviceinfo::kNameLength || record.model.size() > deviceinfo::kModelLength ||
      record.firmwareVersion.size() > deviceinfo::kFirmwareLength) {
    std::abort();
  }
  for (const std::string* text : {&record.tokenName, &record.model, &record.firmwareVersion}) {
    if (text->find('\0') != std::string::npos) std::abort();
  }
  if (record.userPasswordRetries != image[deviceinfo::kUserTriesLeft] ||
      record.cardInfoValue != image[deviceinfo::kProvisioned]) {
    std::abort();
  }
  (void)deviceinfo::ssoReferenceTime(image.data());
  return 0;
}
