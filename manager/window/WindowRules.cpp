/*
 * Pure decision and formatting helpers used by the token-manager window, with no widgets involved.
 * They choose how a newly read token is set up, scale the window to the work area, and produce
 * labels, trimmed names, picture file names and the texts for failed checks. They also validate
 * typed input, judge certificate expiry and match certificates to key pairs. Byte-level helpers
 * map a key to an algorithm code and copy fixed-size certificate and ID buffers, and the lookups
 * return vector indices.
 */
#include "manager/window/WindowRules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/Utils.h"

namespace manager::window {

namespace {

// The core writes validity texts in UTC+05:30 whatever the host's zone.
constexpr long long kValidityZoneSeconds = 5 * 3600 + 30 * 60;

// Returns the byte as an int, or -1 for models shorter than three bytes; callers compare the
// result with '3'.
int thirdCharacter(const std::string& model) { return model.size() > 2 ? model[2] : -1; }

// offersSettings accepts a result of 0 or 1 and rejects anything else.
int compareVersions(std::string a, std::string b) {
  Utils utils;
  return utils.compareVersion(a, b);
}

}  // namespace

// The checks run in order. An empty serial means a read failure, unless the chip is blank.
// Firmware "2.0.0" that is neither provisioned nor password-changed goes to provisioning. A
// changed user or admin password, or user tries below 1, goes to login. Anything else forces a
// password change: a token with tries left and both passwords unchanged, for example.
DeviceSetup decideDeviceSetup(const TokenInfo& info, bool blankChip) {
  if (info.serialNumber.empty()) return blankChip ? DeviceSetup::ProvisionUnserialized : DeviceSetup::ReadFailed;
  if (info.firmwareVersion == "2.0.0" && !provisioned(info) && !passwordChanged(info)) return DeviceSetup::Provision;
  if (passwordChanged(info) || adminPasswordChanged(info) || userTriesLeft(info) < 1) return DeviceSetup::UserLogin;
  return DeviceSetup::ForcedPasswordChange;
}

// Needs modelFlag 1 and at least one slot in use: with capacity 10, 10 free slots gives false and
// 9 gives true.
bool fingersEnrolled(const TokenInfo& info) {
  return info.modelFlag == 1 && info.fingerprintSlotsFree < info.fingerprintCapacity;
}

// Works from 90% of the work area and never returns above 1. For example, 1280 by 800 gives 1152
// by 720, so sx = 1.0, sy = 0.96, and the result is 0.96.
float windowScale(int workWidth, int workHeight) {
  int a = static_cast<int>(workWidth * 0.9), b = static_cast<int>(workHeight * 0.9);
  if (a >= 1000 && b >= 750) return 1.0f;
  float sx = std::min(a, 1000) / 1000.0f, sy = std::min(b, 750) / 750.0f;
  return std::min(sx, sy);
}

std::string fipsLabel(const std::string& model) {
  return thirdCharacter(model) == '3' ? "FIPS 140-3 L3" : "FIPS 140-2 L2";
}

// The minimum firmware is "1.4.7" for models whose third byte is '3' and "1.4.5" for other models.
bool offersSettings(const std::string& model, const std::string& firmwareVersion) {
  if (model.size() <= 2) return false;
  int order = compareVersions(firmwareVersion, thirdCharacter(model) == '3' ? "1.4.7" : "1.4.5");
  return order == 0 || order == 1;
}

// Counts every byte that is not a continuation byte (10xxxxxx), which for valid UTF-8 is one per
// code point.
size_t utf8Length(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Stops at the lead byte of character count + 1, so no character is cut in half; a count of 0
// yields "".
std::string utf8Prefix(const std::string& text, size_t count) {
  size_t characters = 0, end = 0;
  for (; end < text.size(); ++end) {
    if ((text[end] & 0xC0) != 0x80) {
      if (characters == count) break;
      ++characters;
    }
  }
  return text.substr(0, end);
}

// An empty label falls back to the serial. Text over 22 characters keeps 20 and gains "..": a
// 25-character label becomes 22 characters.
std::string deviceButtonText(const std::string& label, const std::string& serial) {
  const std::string& text = label.empty() ? serial : label;
  if (utf8Length(text) <= 22) return text;
  return utf8Prefix(text, 20) + "..";
}

// Only ASCII letters, digits, '_' and '-' survive, so a model string cannot bring separators or
// dots into a file name.
std::string safeImageStem(const std::string& model) {
  std::string stem;
  for (char c : model)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      stem += c;
  return stem;
}

// The model's own picture is used only when its stem is non-empty and available accepts it;
// otherwise the generic picture is chosen by sensor.
std::string devicePicture(const std::string& model, bool sensor,
                          const std::function<bool(const std::string&)>& available) {
  std::string own = safeImageStem(model) + "_device.png";
  if (!safeImageStem(model).empty() && available(own)) return own;
  return sensor ? "device_sensor.png" : "device_plain.png";
}

std::string fingerprintAnimation(const std::string& model, const std::function<bool(const std::string&)>& available) {
  std::string own = safeImageStem(model) + "_fp_verify.gif";
  if (!safeImageStem(model).empty() && available(own)) return own;
  return "fp_verify.gif";
}

std::string userCheckFailureText(bool fingers, int attemptsLeft) {
  if (fingers && attemptsLeft == 0) return "User verification bocked, kindly reinitialise the device";
  if (fingers) return "Incorrect user password or fingerprint - Remaining attempts(" + std::to_string(attemptsLeft) + ")";
  if (attemptsLeft == 0) return "Password blocked, kindly reinitialise the device";
  return "Incorrect user password - Remaining attempts(" + std::to_string(attemptsLeft) + ")";
}

std::string adminCheckFailureText(int failures) {
  return failures >= 8 ? "Password locked. Do not retry. Contact vendor." : "Incorrect admin password";
}

std::string changePasswordFailureText(int attemptsLeft) {
  if (attemptsLeft < 0) return "Change password failed.";
  if (attemptsLeft == 0) return "Password blocked, kindly reinitialise the device";
  return "Current password is incorrect, Remaining attempts(" + std::to_string(attemptsLeft) + ")";
}

std::string initialChangeFailureText(int attemptsLeft) { return changePasswordFailureText(attemptsLeft); }

std::string loginInputError(const std::string& password) {
  if (password.empty()) return "Password cannot be empty";
  if (password.size() < 4) return "Password is not of expected length";
  return "";
}

bool validTokenName(const std::string& name) { return !name.empty() && name.size() <= 64; }

// Expects four numbers split by any single separator characters and a time part; a parse with
// fewer than 10 fields returns false. timegm reads the fields as UTC, and the zone offset is then
// subtracted.
bool certificateExpired(const std::string& validTo, long long nowEpochSeconds) {
  std::tm when{};
  char s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  if (std::sscanf(validTo.c_str(), "%d%c%d%c%d %d%c%d%c%d", &when.tm_year, &s1, &when.tm_mon, &s2, &when.tm_mday,
                  &when.tm_hour, &s3, &when.tm_min, &s4, &when.tm_sec) != 10)
    return false;  // an unreadable date is not called expired
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  long long moment = static_cast<long long>(timegm(&when)) - kValidityZoneSeconds;
  return moment < nowEpochSeconds;
}

// The stored length is clamped to the array size. Two empty keys match; otherwise the sizes and
// the bytes must both be equal.
bool certificateBelongsTo(const CertificateDetails& details, const VelqorKeyPair& keyPair) {
  size_t length = std::min<size_t>(keyPair.publicKeyLength, sizeof keyPair.publicKey);
  return details.publicKey.size() == length &&
         (length == 0 || std::memcmp(details.publicKey.data(), keyPair.publicKey, length) == 0);
}

}  // namespace manager::window

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace manager::window {

// keyType 7 to 10 maps straight to 1 to 4. Other types except 11 are sized by the modulus: 256
// bytes gives 2048 bits, which gives 2. Type 11 is parsed as a DER public key, and a size of 256,
// 384 or 521 bits gives 5, 6 or 7. Anything else gives 0.
uint32_t certificateKeyAlgorithm(const CertificateDetails& details) {
  if (details.publicKey.empty()) return 0;
  if (details.keyType >= 7 && details.keyType <= 10) return static_cast<uint32_t>(details.keyType - 6);
  if (details.keyType != 11) {
    // The core gives the modulus of RSA keys it has no size code for.
    switch (details.publicKey.size() * 8) {
      case 1024: return 1;
      case 2048: return 2;
      case 3072: return 3;
      case 4096: return 4;
      default: return 0;
    }
  }
  // d2i_PUBKEY moves the pointer it is given, hence a separate cursor.
  const unsigned char* cursor = details.publicKey.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(details.publicKey.size()));
  if (!key) return 0;
  int bits = EVP_PKEY_get_bits(key);
  EVP_PKEY_free(key);
  switch (bits) {
    case 256: return 5;
    case 384: return 6;
    case 521: return 7;
    default: return 0;
  }
}

// The length the token reports is clamped to the fixed buffer, so a larger value cannot read past
// it.
std::vector<uint8_t> certificateDer(const VelqorCertificate& certificate) {
  size_t length = std::min<size_t>(certificate.certificateLength, sizeof certificate.certificate);
  return std::vector<uint8_t>(certificate.certificate, certificate.certificate + length);
}

ObjectId certificateIdOf(const VelqorCertificate& certificate) {
  ObjectId id{};
  std::memcpy(id.data(), certificate.certificateId, id.size());
  return id;
}

ObjectId credentialIdOf(const VelqorKeyPair& keyPair) {
  ObjectId id{};
  std::memcpy(id.data(), keyPair.credentialId, id.size());
  return id;
}

// Returns the index of the first certificate whose ID matches, or -1 when none does; findKeyPair
// does the same with credential IDs.
int findCertificate(const std::vector<VelqorCertificate>& certificates, const ObjectId& id) {
  for (size_t i = 0; i < certificates.size(); ++i)
    if (certificateIdOf(certificates[i]) == id) return static_cast<int>(i);
  return -1;
}

int findKeyPair(const std::vector<VelqorKeyPair>& keyPairs, const ObjectId& id) {
  for (size_t i = 0; i < keyPairs.size(); ++i)
    if (credentialIdOf(keyPairs[i]) == id) return static_cast<int>(i);
  return -1;
}

}  // namespace manager::window
