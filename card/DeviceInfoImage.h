#pragma once
// The 376-byte DeviceInfo file (E002) of a card token and the fields the DeviceInfo record takes
// from it. All multi-byte numbers of the file are little-endian.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/DeviceInfo.h"

namespace deviceinfo {

constexpr size_t kSize = 376;
constexpr uint8_t kValidMark = 0xA7;
constexpr size_t kNameOffset = 1;
constexpr size_t kNameLength = 64;
constexpr size_t kModelOffset = 66;
constexpr size_t kModelLength = 16;
constexpr size_t kFirmwareOffset = 83;
constexpr size_t kFirmwareLength = 16;
constexpr size_t kPasswordChangedOffset = 100;
constexpr size_t kSsoReferenceOffset = 108;
constexpr size_t kUserPasswordChanged = 116;
constexpr size_t kSoPasswordChanged = 117;
constexpr size_t kUserTriesLeft = 118;
constexpr size_t kSingleSignOn = 119;
constexpr size_t kProvisioned = 120;
constexpr size_t kSoFailures = 375;
constexpr uint8_t kUserTries = 8;  // the user's tries after a success

constexpr const char* kManufacturer = "Brelvane Scanworks";

// The text of a field: up to its first zero byte, never beyond the field.
std::string text(const uint8_t* image, size_t offset, size_t length);
// The single-sign-on reference time (bytes 108-115).
uint64_t ssoReferenceTime(const uint8_t* image);
void setSsoReferenceTime(uint8_t* image, uint64_t milliseconds);
// Bytes 100-107: when the user password was first changed, 0 = never.
uint64_t passwordChangedTime(const uint8_t* image);
void setPasswordChangedTime(uint8_t* image, uint64_t milliseconds);
// Fills the record's card fields from a valid image (first byte 0xA7); the single-sign-on active
// flag is the caller's, as it needs the cache file. Other fields keep what they held.
void fillRecord(const uint8_t* image, DeviceInfo& record);

}  // namespace deviceinfo
