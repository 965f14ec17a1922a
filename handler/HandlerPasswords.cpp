// Password checks and changes, and the administrator operations that rename, switch single
// sign-on, re-initialise or wipe a token. The handler keeps no password: each one goes straight
// to the active device interface.
#include <string>
#include <vector>

#include "common/Logging.h"
#include "handler/PKSC11Handler.h"

namespace {

// The same 16-byte credential id length as in the object operations.
constexpr int kIdLength = 16;
// validatePassword treats role 1 as the user and any other value as the administrator.
constexpr int kUserRole = 1;
// These values are the soRole argument of attemptsOf.
constexpr bool kUserPin = false;
constexpr bool kSoPin = true;

int invalidArgument(const char* operation) {
  logError(std::string(operation) + ": invalid argument");
  return -1;
}

}  // namespace

int PKSC11Handler::attemptsOf(PKSC11DeviceInterface& device, const char* serial, bool soRole) {
  // The count comes from the token's device information, whose record the interface replaces.
  session_turn::Turn tokenTurn = usbTurn(&device);
  // The USB turn is taken first, then deviceInfoMutex_, both held while the count is read.
  std::lock_guard<std::mutex> turn(deviceInfoMutex_);
  return device.getDevicePasswordFailureCount(serial, soRole);
}

int PKSC11Handler::checkUserPassword(PKSC11DeviceInterface& device, const char* serial, const std::string& password,
                                     int* attemptsLeft) {
  // A token of the fingerprint model with no finger enrolled cannot be unlocked by a finger.
  TokenInfo info = tokenInfoFor(serial);
  // Example: modelFlag 1, capacity 5 and 5 slots free give flag 0. Any other combination gives 1.
  int fingerprintFlag = (info.modelFlag == 1 && info.fingerprintCapacity == info.fingerprintSlotsFree) ? 0 : 1;
  const int code = session_turn::inTurns([&] { return usbTurn(&device); },
                                         [&] { return device.validateTokenPassword(serial, password, fingerprintFlag); });
  if (code == 0) return 0;
  logError("Validate user password failed : " + std::to_string(code));
  // The remaining attempts are fetched only on failure, and only when the caller asked for them.
  if (attemptsLeft != nullptr) *attemptsLeft = attemptsOf(device, serial, kUserPin);
  return code;
}

int PKSC11Handler::checkSoPassword(PKSC11DeviceInterface& device, const char* serial, const std::string& password,
                                   int* attemptsLeft) {
  const int code = session_turn::inTurns([&] { return usbTurn(&device); },
                                         [&] { return device.validateSOPassword(serial, password); });
  if (code == 0) return 0;
  logError("Validate so password failed : " + std::to_string(code));
  if (attemptsLeft != nullptr) {
    int count = attemptsOf(device, serial, kSoPin);
    *attemptsLeft = count;
    logError("So password failure count : " + std::to_string(count));
  }
  return code;
}

int PKSC11Handler::validatePassword(const char* serial, const char* password, int role, int* attemptsLeft) {
  if (serial == nullptr || password == nullptr) return invalidArgument("validatePassword");
  // The connected device list is refreshed before the active interface is read.
  getConnectedDeviceList();
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("validatePassword");
  return role == kUserRole ? checkUserPassword(*device, serial, password, attemptsLeft)
                           : checkSoPassword(*device, serial, password, attemptsLeft);
}

bool PKSC11Handler::changeUserPassword(const char* serial, const char* oldPassword, const char* newPassword,
                                       int* attemptsLeft, bool /*unused1*/, bool /*unused2*/) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    noInterface("changeUserPassword");
    return false;
  }
  // Unlike validatePassword, a null attemptsLeft is refused here, because a failure always writes
  // it.
  if (serial == nullptr || oldPassword == nullptr || newPassword == nullptr || attemptsLeft == nullptr) {
    invalidArgument("changeUserPassword");
    return false;
  }
  const int code = session_turn::inTurns([&] { return usbTurn(device); },
                                         [&] { return device->changeTokenPin(serial, oldPassword, newPassword); });
  if (code == 0) return true;
  logError("Change user password failed : " + std::to_string(code));
  *attemptsLeft = attemptsOf(*device, serial, kUserPin);
  return false;
}

bool PKSC11Handler::changeSOPassword(const char* serial, std::string oldSoPassword, std::string newSoPassword) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    noInterface("changeSOPassword");
    return false;
  }
  if (serial == nullptr) {
    invalidArgument("changeSOPassword");
    return false;
  }
  // The password strings are moved into the interface, and the handler keeps no copy.
  int code = device->changeSOPassword(serial, std::move(oldSoPassword), std::move(newSoPassword));
  if (code == 0) return true;
  logError("changeSOPassword failed : " + std::to_string(code));
  return false;
}

int PKSC11Handler::initializeToken(const char* serial, std::string soPassword) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("initializeToken");
  if (serial == nullptr) return invalidArgument("initializeToken");
  int code = device->initializeToken(serial, std::move(soPassword));
  if (code != 0) {
    logError("initializeToken failed : " + std::to_string(code));
    return code;
  }
  // The cached lists are emptied only after the token reports success.
  emptyTokenLists(serial);
  return 0;
}

int PKSC11Handler::zeroizeKey(const char* serial, std::string soPassword) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("zeroizeKey");
  if (serial == nullptr) return invalidArgument("zeroizeKey");
  // Nothing is deleted for a caller who does not know the administrator password.
  int checked = checkSoPassword(*device, serial, soPassword, nullptr);
  if (checked != 0) return checked;
  // The token's wipe leaves the own-credential family alone: those keys are deleted one by one first.
  std::vector<VelqorKeyPair> keyPairs = getKeyPairList(serial);
  for (const VelqorKeyPair& keyPair : keyPairs) {
    if (!keyPair.ownCredential) continue;
    // Each key is deleted with an empty password. The first failure stops before the wipe, and the
    // keys already deleted stay deleted.
    int code = device->deleteCredentialVelqor(serial, keyPair.credentialId, kIdLength, "");
    if (code != 0) {
      logError("Delete velqor credential failed");
      return code;
    }
  }
  // The administrator password, already checked above, is moved into the token's wipe.
  int code = device->zeroizeKey(serial, std::move(soPassword));
  if (code != 0) {
    logError("zeroizeKey failed : " + std::to_string(code));
    return code;
  }
  emptyTokenLists(serial);
  return 0;
}

int PKSC11Handler::setTokenName(const char* serial, std::string name) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("setTokenName");
  if (serial == nullptr) return invalidArgument("setTokenName");
  // The interface's result is returned unchanged, and no cached list is touched.
  return device->setTokenName(serial, std::move(name));
}

int PKSC11Handler::setSingleSignOn(const char* serial, int value) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("setSingleSignOn");
  if (serial == nullptr) return invalidArgument("setSingleSignOn");
  // The value is passed through unchecked, and the interface's result is returned as is.
  return device->setSingleSignOn(serial, value);
}
