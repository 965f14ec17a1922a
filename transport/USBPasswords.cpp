// The user and SO passwords, the token's name, factory reset and the attempts-left query.
#include "common/Logging.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {

// Claim tags of the request payload: 29 carries the user's current password hash, 58 an SO
// password hash to check and 59 the new SO password hash.
constexpr uint16_t kTagTokenName = 25;
constexpr uint16_t kTagCurrentPasswordHash = 29;
constexpr uint16_t kTagSoPasswordHash = 58;
constexpr uint16_t kTagNewSoPasswordHash = 59;
// Name given after a reset to tokens that lack unsigned-request support.
constexpr const char* kDefaultTokenName = "VelqorKey";

}  // namespace

// Hashes the SO password and adds the digest as claim 58 of the payload, then wipes the local
// digest; a hashing error is logged and returned before anything is added.
int PKSC11USBDeviceInterface::addSoPasswordValidation(Token& token, std::string soPassword) {
  std::vector<uint8_t> digest;
  int result = hashPassword(soPassword, digest);
  if (result != 0) {
    logError("Generate password hash from addSoPasswordValidation failed : " + std::to_string(result));
    return result;
  }
  token.addBytes(token.payloadClaims(), kTagSoPasswordHash, digest.data(), static_cast<uint16_t>(digest.size()));
  Utils().zeroMemory(digest.data(), digest.size());
  return 0;
}

int PKSC11USBDeviceInterface::changeTokenPin(const char* deviceId, std::string currentPassword,
                                             std::string newPassword) {
  return runUsbCommand(
      deviceId ? deviceId : "", {"changeTokenPin", 37, hid_commands::kClaims},
      {"changeTokenPin: device not found", "Device response failed : "},
      [&](Token& token, const DeviceRecord&) {
        // The current PIN goes in as claim 29 here and the new one through addPasswordValidation;
        // no answer handler is given, so only the command's status counts.
        std::vector<uint8_t> digest;
        int hashed = hashPassword(currentPassword, digest);
        if (hashed != 0) {
          logError("Generate oldPassword hash failed : " + std::to_string(hashed));
          return hashed;
        }
        token.addBytes(token.payloadClaims(), kTagCurrentPasswordHash, digest.data(),
                       static_cast<uint16_t>(digest.size()));
        Utils().zeroMemory(digest.data(), digest.size());
        return addPasswordValidation(token, newPassword);
      },
      nullptr);
}

int PKSC11USBDeviceInterface::changeSOPassword(const char* deviceId, std::string currentSoPassword,
                                               std::string newSoPassword) {
  return runUsbCommand(
      deviceId ? deviceId : "", {"changeSoPassword", 102, hid_commands::kClaimsInterface},
      {"changeSOPassword: device not found", "Device response for changeSOPassword failed : "},
      [&](Token& token, const DeviceRecord&) {
        std::vector<uint8_t> digest;
        int hashed = hashPassword(newSoPassword, digest);
        if (hashed != 0) {
          logError("Generate password hash for new password from changeSOPassword failed : " + std::to_string(hashed));
          return hashed;
        }
        // The order is the reverse of changeTokenPin: the new SO hash is added first as claim 59,
        // then the current SO password through addSoPasswordValidation as claim 58.
        token.addBytes(token.payloadClaims(), kTagNewSoPasswordHash, digest.data(),
                       static_cast<uint16_t>(digest.size()));
        Utils().zeroMemory(digest.data(), digest.size());
        return addSoPasswordValidation(token, currentSoPassword);
      },
      nullptr);
}

// Sends only the SO hash (claim 58) with command 103; success is the command's status, as no
// answer is read.
int PKSC11USBDeviceInterface::validateSOPassword(const char* deviceId, std::string soPassword) {
  return runUsbCommand(
      deviceId ? deviceId : "", {"validateSoPassword", 103, hid_commands::kClaimsInterface},
      {"validateSOPassword: device not found", "Device response for validateSOPassword failed : "},
      [&](Token& token, const DeviceRecord&) { return addSoPasswordValidation(token, soPassword); }, nullptr);
}

int PKSC11USBDeviceInterface::initializeToken(const char* deviceId, std::string soPassword) {
  // Set inside the request builder, so it stays false when the builder never runs; it is true for
  // a record without unsigned-request support.
  bool renameAfterReset = false;
  int result = runUsbCommand(
      deviceId ? deviceId : "", {"tmpFactoryReset", 41, hid_commands::kClaims},
      {"initializeToken: device not found", "Device response for initializeToken failed : "},
      [&](Token& token, const DeviceRecord& record) {
        renameAfterReset = !supportsUnsignedRequests(record);
        return addSoPasswordValidation(token, soPassword);
      },
      nullptr);
  // A failed reset is returned at once and no rename is tried.
  if (result != 0) return result;
  // Older tokens come out of the reset without a name; the result of naming them is not the reset's.
  if (renameAfterReset) setTokenName(deviceId, kDefaultTokenName);
  return 0;
}

int PKSC11USBDeviceInterface::setTokenName(const char* deviceId, std::string name) {
  return runUsbCommand(
      deviceId ? deviceId : "", {"setDeviceInfo", 30, hid_commands::kClaims},
      {"setTokenName: device not found", "Device response failed for set token name : "},
      [&](Token& token, const DeviceRecord&) {
        // The name is added as string claim 25; the builder cannot fail, so any error comes from
        // the exchange.
        token.addString(token.payloadClaims(), kTagTokenName, name.c_str());
        return 0;
      },
      nullptr);
}

int PKSC11USBDeviceInterface::getDevicePasswordFailureCount(const char* deviceId, bool soRole) {
  // The SO role is answered with 0 without asking the token.
  if (soRole) return 0;
  DeviceInfo* info = getDeviceInfo(deviceId);
  if (!info) {
    logDebug("Get device info from device failed");
    return kClaimMissing;
  }
  logDebug("Pin auth retry count : " + std::to_string(info->userPasswordRetries));
  // The value returned is userPasswordRetries as getDeviceInfo reports it.
  return static_cast<int>(info->userPasswordRetries);
}

int PKSC11USBDeviceInterface::validateTokenPassword(const char* deviceId, std::string password, int fingerprintFlag) {
  // A null device id becomes an empty serial; password and fingerprint flag pass to scan
  // unchanged.
  return scan(deviceId ? deviceId : "", password, fingerprintFlag);
}
