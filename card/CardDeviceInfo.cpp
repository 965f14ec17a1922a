// The DeviceInfo file of a card token and the DeviceInfo record made from it.
#include <algorithm>

#include "card/DeviceInfoImage.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "card/SsoCacheFile.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"

// Returns a record owned by this object and rebuilt on every call, so a pointer kept from an
// earlier call sees the new values. It returns null when the card cannot be readied or its
// DeviceInfo cannot be read.
DeviceInfo* PKCS11CCIDDeviceInterface::getDeviceInfo(const char* deviceId) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!deviceInfo_) deviceInfo_ = std::make_unique<DeviceInfo>();
  deviceInfo_->manufacturer = deviceinfo::kManufacturer;
  int result = runCardOperation("getDeviceInfo", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID getDeviceInfo: device initialization failed");
      return kDeviceNotReady;
    }
    // The session copy is forgotten first, so the record always comes from a fresh read of the
    // card file.
    findSession(deviceId).forgetDeviceInfo();
    if (!ensureDeviceInfoLoaded(deviceId)) {
      logError("CCID getDeviceInfo: get device info failed");
      return -206;
    }
    const CardSession& session = findSession(deviceId);
    deviceinfo::fillRecord(session.deviceInfoImage.data(), *deviceInfo_);
    Bytes pinHash;
    deviceInfo_->singleSignOnActive =
        deviceinfo::ssoReferenceTime(session.deviceInfoImage.data()) != 0 && loadSSOCache(deviceId, &pinHash) ? 1 : 0;
    secure::wipe(pinHash);  // only its presence counts here
    return 0;
  });
  return result == 0 ? deviceInfo_.get() : nullptr;
}

bool PKCS11CCIDDeviceInterface::ensureDeviceInfoLoaded(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Once loaded, the session image is reused; getDeviceInfo calls forgetDeviceInfo first to force
  // a new read.
  if (findSession(serial).deviceInfoLoaded()) return true;
  uint8_t image[deviceinfo::kSize];
  uint16_t length = 0;
  if (!readEF(serial, kDeviceInfoFile, 0, deviceinfo::kSize, image, &length)) {
    logError("CCID getCCIDDeviceInfo: readEF failed");
    logError("CCID ensureDeviceInfoLoaded: getCCIDDeviceInfo failed");
    return false;
  }
  // An image without the valid mark is not stored, so the session stays unloaded and the next call
  // reads the card again.
  if (image[0] != deviceinfo::kValidMark) {
    logDebug("CCID ensureDeviceInfoLoaded: DeviceInfo not available on card");
    return false;
  }
  CardSession& session = findSession(serial);
  std::copy(image, image + deviceinfo::kSize, session.deviceInfoImage.begin());
  return true;
}

bool PKCS11CCIDDeviceInterface::setCCIDDeviceInfo(const char* serial, const uint8_t* image) {
  // Writes the full kSize image to the card file; the session's cached image is not changed here.
  if (!updateEF(serial, kDeviceInfoFile, 0, image, deviceinfo::kSize)) {
    logError("CCID setCCIDDeviceInfo: updateEF failed");
    return false;
  }
  return true;
}

bool PKCS11CCIDDeviceInterface::requireDeviceInfo(const char* serial, const std::string& opName) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!ensureDeviceInfoLoaded(serial)) {
    logError("CCID " + opName + ": device info not available");
    return false;
  }
  // Only the value 1 at kUserPasswordChanged lets the operation go ahead; any other value refuses
  // it.
  if (findSession(serial).deviceInfoImage[deviceinfo::kUserPasswordChanged] == 1) return true;
  logError("CCID " + opName + ": user password must be changed before this operation");
  return false;
}

bool PKCS11CCIDDeviceInterface::loadSSOCache(const char* serial, Bytes* pinHash) {
  *pinHash = ssocache::load(serial == nullptr ? "" : serial);
  return !pinHash->empty();
}

void PKCS11CCIDDeviceInterface::saveSSOCache(const char* serial, const Bytes& pinHash) {
  ssocache::save(serial == nullptr ? "" : serial, pinHash);
}

void PKCS11CCIDDeviceInterface::deleteSSOCache(const char* serial) { ssocache::remove(serial == nullptr ? "" : serial); }
