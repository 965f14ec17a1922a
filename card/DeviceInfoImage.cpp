/*
 * Reads and writes fields of an in-memory DeviceInfo file image at the fixed offsets of
 * DeviceInfoImage.h: texts bounded by their field, little-endian 64-bit times, and single bytes
 * copied into a DeviceInfo record. No function checks the image's size or its mark, so callers
 * must pass at least kSize bytes.
 */
#include "card/DeviceInfoImage.h"

namespace deviceinfo {

std::string text(const uint8_t* image, size_t offset, size_t length) {
  // Stops at the first zero or at length: a 64-byte field holding Tok and then zeros gives Tok,
  // and one with no zero gives all 64 bytes.
  size_t end = 0;
  while (end < length && image[offset + end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(image + offset), end);
}

namespace {
uint64_t readLittle64(const uint8_t* image, size_t offset) {
  uint64_t value = 0;
  // i runs from 7 down to 0, so the last byte ends up most significant: bytes 01 00 00 00 00 00 00
  // 00 read as 1.
  for (size_t i = 8; i-- > 0;) value = (value << 8) | image[offset + i];
  return value;
}
void writeLittle64(uint8_t* image, size_t offset, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

uint64_t ssoReferenceTime(const uint8_t* image) { return readLittle64(image, kSsoReferenceOffset); }
void setSsoReferenceTime(uint8_t* image, uint64_t milliseconds) {
  writeLittle64(image, kSsoReferenceOffset, milliseconds);
}
uint64_t passwordChangedTime(const uint8_t* image) { return readLittle64(image, kPasswordChangedOffset); }
void setPasswordChangedTime(uint8_t* image, uint64_t milliseconds) {
  writeLittle64(image, kPasswordChangedOffset, milliseconds);
}

void fillRecord(const uint8_t* image, DeviceInfo& record) {
  record.tokenName = text(image, kNameOffset, kNameLength);
  record.model = text(image, kModelOffset, kModelLength);
  record.firmwareVersion = text(image, kFirmwareOffset, kFirmwareLength);
  record.cardInfoValue = image[kProvisioned];
  record.info215 = image[kUserPasswordChanged];
  record.info60 = image[kSoPasswordChanged];
  record.userPasswordRetries = image[kUserTriesLeft];
  record.singleSignOn = image[kSingleSignOn];
}

}  // namespace deviceinfo
