// A card token's settings in its DeviceInfo file (name, single sign-on), and wiping it: forgetting
// every key pair and certificate, or back to the delivered state with the default user password.
#include <algorithm>
#include <cstring>

#include "card/CardObjectFiles.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"

using secure::wipe;

namespace {
// Key references passed to verifyPin and changePin. The administrator one is verified with the SO
// password, and the user one gets the default password back.
constexpr uint8_t kAdministrator = 0x01;
constexpr uint8_t kUser = 0x02;
// Class and instruction bytes of the key-deletion command that zeroizeKey sends for each slot.
constexpr uint8_t kSecureClass = 0x0C;
constexpr uint8_t kDeleteKey = 0xE4;
constexpr int kDeviceInfoUnavailable = -206;
constexpr int kInvalidParameters = -200;
constexpr int kPinCheckFailed = -202;
constexpr int kIndexUnwritable = -207;
constexpr int kCardRefused = -108;
const char* const kDefaultTokenName = "VelqorKey";
const char* const kDefaultUserPassword = "794013";  // the delivered state's user password
}  // namespace

// Rejected before any card access. A name of exactly kNameLength bytes is accepted because its
// terminator has a byte of its own.
int PKCS11CCIDDeviceInterface::setTokenName(const char* deviceId, std::string name) {
  if (name.size() > deviceinfo::kNameLength) {
    logError("CCID setTokenName: token name too long");
    return kInvalidParameters;
  }
  // Every card step sits in the body handed to retryOnSessionLost, and the body looks the session
  // up itself instead of holding a reference from outside.
  return retryOnSessionLost(deviceId, "setTokenName", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID setTokenName: device initialization failed");
      return kDeviceNotReady;
    }
    if (!ensureDeviceInfoLoaded(deviceId)) {
      logError("CCID setTokenName: device info not available");
      return kDeviceInfoUnavailable;
    }
    uint8_t* image = findSession(deviceId).deviceInfoImage.data();
    // The name and its terminator: bytes 1 to 65.
    std::fill(image + deviceinfo::kNameOffset, image + deviceinfo::kNameOffset + deviceinfo::kNameLength + 1, 0);
    // No terminator is copied because the fill above left it zero. Example: "Lab" fills the first
    // three name bytes, and every later byte up to the terminator stays 0.
    std::memcpy(image + deviceinfo::kNameOffset, name.data(), name.size());
    if (!setCCIDDeviceInfo(deviceId, image)) {
      logError("CCID setTokenName: setCCIDDeviceInfo failed");
      return kDeviceInfoUnavailable;
    }
    return 0;
  });
}

int PKCS11CCIDDeviceInterface::setSingleSignOn(const char* deviceId, int32_t value) {
  return retryOnSessionLost(deviceId, "setSingleSignOn", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID setSingleSignOn: device initialization failed");
      return kDeviceNotReady;
    }
    if (!ensureDeviceInfoLoaded(deviceId)) {
      logError("CCID setSingleSignOn: device info not available");
      return kDeviceInfoUnavailable;
    }
    CardSession& session = findSession(deviceId);
    uint8_t* image = session.deviceInfoImage.data();
    // Only the low byte is stored: 1 turns the flag on, while 256 stores 0 and takes the off path
    // below.
    image[deviceinfo::kSingleSignOn] = static_cast<uint8_t>(value & 0xFF);
    // Turning it off clears the reference time, the cache file, the hash in memory and the
    // verified flag before the image is written, so no earlier PIN can be reused.
    if (image[deviceinfo::kSingleSignOn] == 0) {
      deviceinfo::setSsoReferenceTime(image, 0);
      deleteSSOCache(deviceId);
      wipe(session.ssoPinHash);
      session.ssoVerified = false;
    }
    if (!setCCIDDeviceInfo(deviceId, image)) {
      logError("CCID setSingleSignOn: setCCIDDeviceInfo failed");
      return kDeviceInfoUnavailable;
    }
    return 0;
  });
}

// Takes the lock itself rather than going through retryOnSessionLost. The recursive mutex lets
// initializeToken, which already holds it, call in.
int PKCS11CCIDDeviceInterface::zeroizeKey(const char* deviceId, std::string soPassword) {
  secure::WipeOnExit wipePassword{&soPassword};
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return runCardOperation("zeroizeKey", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID zeroizeKey: device initialization failed");
      return kDeviceNotReady;
    }
    if (int checked = validateSOPassword(deviceId, soPassword)) {
      logError("CCID zeroizeKey: validateSOPassword failed");
      // A password the card never judged keeps the transport's code; every other failure is -202.
      return checked == kDeviceNotReady ? kPinCheckFailed : checked;
    }
    // Both indexes are overwritten with default-constructed, empty entries, certificates first. A
    // failure at either one stops before any key is deleted.
    if (!setCertificateInfo(deviceId, cardobjects::CertInfo{})) {
      logError("CCID zeroizeKey: reset certificate info failed");
      return kIndexUnwritable;
    }
    if (!setKeyPairInfo(deviceId, cardobjects::KeyIdInfo{})) {
      logError("CCID zeroizeKey: reset key pair info failed");
      return kIndexUnwritable;
    }
    // Without this, the cached index entries would still show the removed objects.
    clearObjectCaches(deviceId);
    // The key objects go too, so that a credential id kept by a caller can no longer sign. Each
    // answer is ignored: a slot may never have held a key.
    uint8_t answer[kAnswerBuffer];
    int answerLength = 0;
    for (uint8_t slot = 0; slot < cardobjects::kKeySlots; ++slot) {
      // Example: slot 0 names key reference kFirstKeyReference and slot 1 the next one. The first
      // byte is always 0x00.
      const uint8_t object[] = {0x00, static_cast<uint8_t>(cardobjects::kFirstKeyReference + slot)};
      sendApdu(deviceId, kSecureClass, kDeleteKey, 0x0A, 0x00, object, sizeof object, answer, &answerLength,
               kAnswerBuffer, 0);
      if (!findSession(deviceId).paceEstablished) break;  // a plain refusal: the rest cannot follow
    }
    // Success once both indexes are empty, whatever the delete answers were.
    return 0;
  });
}

int PKCS11CCIDDeviceInterface::initializeToken(const char* deviceId, std::string soPassword) {
  secure::WipeOnExit wipePassword{&soPassword};
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return runCardOperation("initializeToken", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID initializeToken: device initialization failed");
      return kDeviceNotReady;
    }
    // zeroizeKey checks the SO password itself, so a wrong password ends here with its code and
    // nothing is reset.
    if (int zeroized = zeroizeKey(deviceId, soPassword)) {
      logError("CCID initializeToken: zeroizeKey failed");
      return zeroized;
    }
    // The administrator is verified again on the current channel, because zeroizeKey's delete loop
    // stops once the channel is gone.
    if (!verifyPin(deviceId, kAdministrator, soPassword)) {
      // A nonzero code from uncheckedPin is returned in place of -202.
      if (int unchecked = uncheckedPin(deviceId, "initializeToken")) return unchecked;
      logError("CCID initializeToken: verifyPin failed");
      return kPinCheckFailed;
    }
    // The user password is reset before DeviceInfo is touched, so a failed change leaves the name
    // and flags as they were.
    if (!changePin(deviceId, kUser, kDefaultUserPassword)) {
      logError("CCID initializeToken: reset user PIN failed");
      return kCardRefused;
    }
    if (!ensureDeviceInfoLoaded(deviceId)) {
      logError("CCID initializeToken: device info not available");
      return kDeviceInfoUnavailable;
    }
    CardSession& session = findSession(deviceId);
    uint8_t* image = session.deviceInfoImage.data();
    // The image is rebuilt in the session's cache with the valid mark, the default name in a
    // zeroed name field, both password-changed flags cleared, full user tries and single sign-on
    // off.
    image[0] = deviceinfo::kValidMark;
    std::fill(image + deviceinfo::kNameOffset, image + deviceinfo::kNameOffset + deviceinfo::kNameLength, 0);
    std::memcpy(image + deviceinfo::kNameOffset, kDefaultTokenName, std::strlen(kDefaultTokenName));
    image[deviceinfo::kUserPasswordChanged] = 0;
    image[deviceinfo::kSoPasswordChanged] = 0;
    image[deviceinfo::kUserTriesLeft] = deviceinfo::kUserTries;
    image[deviceinfo::kSingleSignOn] = 0;
    // As in setSingleSignOn's off path, the hash, the verified flag and the cache file go too.
    wipe(session.ssoPinHash);
    session.ssoVerified = false;
    deleteSSOCache(deviceId);
    if (!setCCIDDeviceInfo(deviceId, image)) {
      logError("CCID initializeToken: setCCIDDeviceInfo failed");
      return kDeviceInfoUnavailable;
    }
    return 0;
  });
}
