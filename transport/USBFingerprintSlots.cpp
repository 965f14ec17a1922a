// The fingerprint and single-sign-on slots: the device-level commands under the slot names.
#include "transport/PKSC11USBDeviceInterface.h"

namespace {
// Every slot method below converts its id with this and passes all other arguments unchanged to
// the DeviceCommands method of the same name. It returns that method's result as is.
std::string serialOf(const char* deviceId) { return deviceId ? std::string(deviceId) : std::string(); }
}  // namespace

// The finger id, its length and the remaining sample count are written only by
// DeviceCommands::beginEnroll. Nothing here checks those pointers.
int PKSC11USBDeviceInterface::beginEnroll(const char* deviceId, std::string password, const char* fingerName,
                                          unsigned char** fingerId, int* fingerIdLength, int* remainingSamples) {
  return DeviceCommands::beginEnroll(serialOf(deviceId), password, fingerName, fingerId, fingerIdLength,
                                     remainingSamples);
}

// Enrollment continues on the token named by the serial, with no further state kept here.
int PKSC11USBDeviceInterface::continueEnroll(const char* deviceId, int* remainingSamples) {
  return DeviceCommands::continueEnroll(serialOf(deviceId), remainingSamples);
}

int PKSC11USBDeviceInterface::deleteFinger(const char* deviceId, std::string password, const unsigned char* fingerId,
                                           int fingerIdLength) {
  return DeviceCommands::deleteFinger(serialOf(deviceId), password, fingerId, fingerIdLength);
}

int PKSC11USBDeviceInterface::deleteAllFinger(const char* deviceId, std::string password) {
  return DeviceCommands::deleteAllFinger(serialOf(deviceId), password);
}

int PKSC11USBDeviceInterface::getFingerList(const char* deviceId, unsigned char** fingerIds, int* count) {
  return DeviceCommands::getFingerList(serialOf(deviceId), fingerIds, count);
}

int PKSC11USBDeviceInterface::getFingerInfo(const char* deviceId, const unsigned char* fingerId, int fingerIdLength,
                                            char** name) {
  return DeviceCommands::getFingerInfo(serialOf(deviceId), fingerId, fingerIdLength, name);
}

int PKSC11USBDeviceInterface::setFingerInfo(const char* deviceId, const unsigned char* fingerId, int fingerIdLength,
                                            const char* name) {
  return DeviceCommands::setFingerInfo(serialOf(deviceId), fingerId, fingerIdLength, name);
}

// The value passes through unchecked; any range check belongs to DeviceCommands::setSingleSignOn.
int PKSC11USBDeviceInterface::setSingleSignOn(const char* deviceId, int32_t value) {
  return DeviceCommands::setSingleSignOn(serialOf(deviceId), value);
}
