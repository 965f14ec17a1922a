// The two passwords of a card token: checking them, changing them and counting failures. The card
// never sees a password, only its reference data (the first half of its SHA-256 digest). The tries
// counters live in the DeviceInfo file, kept by this code; the card's own counters are not read.
#include <openssl/crypto.h>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "crypto/CryptoHash.h"

using secure::wipe;

namespace {
constexpr uint8_t kAdministrator = 0x01;
constexpr uint8_t kUser = 0x02;
constexpr size_t kReferenceLength = 16;
constexpr int32_t kSha256 = 3;
constexpr size_t kMaxPasswordLength = 255;  // the hashing step takes the length as one byte
constexpr size_t kMinNewPasswordLength = 4;
constexpr uint8_t kVerify = 0x20;
constexpr uint8_t kChangeReferenceData = 0x24;
constexpr uint8_t kSecureClass = 0x0C;
constexpr int kPinCheckFailed = -202;
constexpr int kNewPasswordTooShort = -208;
constexpr int kDeviceInfoUnavailable = -206;
constexpr int kCardRefused = -108;
constexpr int kSsoExpired = 49;
constexpr int kNoNewChannel = 1;

// The reference data of a password; false when it cannot be made (a password longer than the one
// length byte of the hashing step could say would be hashed cut short, so it is refused).
bool pinReference(const std::string& pin, Bytes* reference) {
  if (pin.size() > kMaxPasswordLength) return false;
  unsigned char digest[64];
  uint32_t digestLength = 0;
  int code = CryptoHash().generateHash(kSha256, reinterpret_cast<const unsigned char*>(pin.data()),
                                       static_cast<uint32_t>(pin.size()), digest, sizeof digest, &digestLength);
  bool made = code == 0 && digestLength >= kReferenceLength;
  if (made) reference->assign(digest, digest + kReferenceLength);
  OPENSSL_cleanse(digest, sizeof digest);
  return made;
}

}  // namespace

uint64_t PKCS11CCIDDeviceInterface::nowMs() const {
  return environment_.nowMs ? environment_.nowMs() : static_cast<uint64_t>(Utils().currentTimeMillis());
}

int PKCS11CCIDDeviceInterface::unjudgedVerify(int result) const {
  // The exchange's own code when the card's answer never came.
  return result != 0 && !commandAnswered_ ? result : 0;
}

int PKCS11CCIDDeviceInterface::uncheckedPin(const char* serial, const std::string& opName) {
  int code = findSession(serial).pinNotChecked;
  if (code != 0) {
    logError("CCID " + opName + ": password not checked, the card did not answer the check (ret=" +
             std::to_string(code) + ")");
  }
  return code;
}

int PKCS11CCIDDeviceInterface::sendVerify(const char* serial, uint8_t pinRef, const Bytes& pinHash) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  uint8_t answer[kAnswerBuffer];
  int answerLength = 0;
  int result = sendApdu(serial, kSecureClass, kVerify, 0x00, pinRef, pinHash.data(),
                        static_cast<int>(pinHash.size()), answer, &answerLength, kAnswerBuffer, 0);
  if (result == 0 || findSession(serial).paceEstablished) return result;
  const bool answered = commandAnswered_;
  // A plain error answer or a lost transport says nothing about the password: the channel is set
  // up again and the same VERIFY sent once on it.
  logDebug("CCID verifyPin: PACE session lost mid-operation, recovering and retrying");
  if (!ensureDeviceReady(serial) || !ensureDeviceInfoLoaded(serial)) {
    logError("CCID verifyPin: PACE recovery failed");
    commandAnswered_ = answered;  // the VERIFY's fate, not that of the recovery's commands
    return answered ? kNoNewChannel : result;
  }
  // The recovery is done here; the operation must not send its commands a second time.
  operation_.staleChannel = false;
  return sendApdu(serial, kSecureClass, kVerify, 0x00, pinRef, pinHash.data(), static_cast<int>(pinHash.size()),
                  answer, &answerLength, kAnswerBuffer, 0);
}

bool PKCS11CCIDDeviceInterface::verifyPin(const char* serial, uint8_t pinRef, const std::string& pin) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  findSession(serial).pinNotChecked = 0;
  // Loaded first, so that a fresh channel knows the single-sign-on switch.
  if (!ensureDeviceInfoLoaded(serial)) {
    logError("CCID verifyPin: device info not available");
    return false;
  }
  if (pin.empty()) {
    // An empty password is never sent: it asks for the cached PIN or fails without costing a try.
    if (pinRef == kUser && findSession(serial).deviceInfoImage[deviceinfo::kSingleSignOn] != 0) {
      return verifySingleSignOn(serial);
    }
    logError("CCID verifyPin: empty password");
    return false;
  }
  if (pinRef == kUser && findSession(serial).deviceInfoImage[deviceinfo::kUserTriesLeft] == 0) {
    logError("CCID verifyPin: maximum pin retry count reached - device is locked");
    return false;
  }
  Bytes hash;
  secure::WipeOnExit wipeHash{&hash};
  if (!pinReference(pin, &hash)) {
    logError("CCID verifyPin: hash failed");
    return false;
  }
  int result = sendVerify(serial, pinRef, hash);
  CardSession& session = findSession(serial);
  uint8_t* image = session.deviceInfoImage.data();
  if (result != 0) {
    session.pinNotChecked = unjudgedVerify(result);
    if (session.pinNotChecked != 0 || !session.paceEstablished || result == kNoNewChannel) {
      return false;  // nothing reached the card's check
    }
    if (pinRef == kUser) {
      if (image[deviceinfo::kUserTriesLeft] > 0) --image[deviceinfo::kUserTriesLeft];
    } else if (image[deviceinfo::kSoFailures] < 0xFF) {
      ++image[deviceinfo::kSoFailures];
    }
    if (!setCCIDDeviceInfo(serial, image)) logError("CCID verifyPin: failed to update device info");
    return false;
  }
  if (pinRef == kAdministrator) {
    if (image[deviceinfo::kSoFailures] != 0) {
      image[deviceinfo::kSoFailures] = 0;
      if (!setCCIDDeviceInfo(serial, image)) logError("CCID verifyPin: failed to update device info");
    }
    return true;
  }
  bool triesChanged = image[deviceinfo::kUserTriesLeft] != deviceinfo::kUserTries;
  image[deviceinfo::kUserTriesLeft] = deviceinfo::kUserTries;
  if (image[deviceinfo::kSingleSignOn] == 0) {
    if (triesChanged && !setCCIDDeviceInfo(serial, image)) {
      logError("CCID verifyPin: failed to update device info");
    }
    return true;
  }
  deviceinfo::setSsoReferenceTime(image, nowMs());
  wipe(session.ssoPinHash);
  session.ssoPinHash = hash;
  session.ssoVerified = true;
  saveSSOCache(serial, hash);
  if (!setCCIDDeviceInfo(serial, image)) logError("CCID verifyPin: failed to update device info");
  return true;
}

bool PKCS11CCIDDeviceInterface::changePin(const char* serial, uint8_t pinRef, const std::string& newPin) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Bytes hash;
  secure::WipeOnExit wipeHash{&hash};
  if (!pinReference(newPin, &hash)) {
    logError("CCID changePin: hash failed");
    return false;
  }
  uint8_t answer[kAnswerBuffer];
  int answerLength = 0;
  // P1 01: new reference data only; the card checked the old password through VERIFY.
  return secureTransmit(serial, kSecureClass, kChangeReferenceData, 0x01, static_cast<uint8_t>(0x80 | pinRef), hash,
                        0, answer, &answerLength, kAnswerBuffer) == 0;
}

int PKCS11CCIDDeviceInterface::changeTokenPin(const char* deviceId, std::string currentPassword,
                                              std::string newPassword) {
  secure::WipeOnExit wipePasswords{&currentPassword, &newPassword};
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (newPassword.size() < kMinNewPasswordLength) {
    logError("CCID changeTokenPin: new password must be at least 4 bytes");
    return kNewPasswordTooShort;
  }
  // A change always proves the old password itself, also while single sign-on holds the PIN.
  if (currentPassword.empty()) {
    logError("CCID changeTokenPin: verifyPin failed");
    return kPinCheckFailed;
  }
  return runCardOperation("changeTokenPin", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID changeTokenPin: device initialization failed");
      return kDeviceNotReady;
    }
    if (!ensureDeviceInfoLoaded(deviceId)) {
      logError("CCID changeTokenPin: device info not available");
      return kDeviceInfoUnavailable;
    }
    if (!verifyPin(deviceId, kUser, currentPassword)) {
      if (int unchecked = uncheckedPin(deviceId, "changeTokenPin")) return unchecked;
      logError("CCID changeTokenPin: verifyPin failed");
      return kPinCheckFailed;
    }
    if (!changePin(deviceId, kUser, newPassword)) {
      logError("CCID changeTokenPin: changePin failed");
      return kCardRefused;
    }
    CardSession& session = findSession(deviceId);
    uint8_t* image = session.deviceInfoImage.data();
    if (image[deviceinfo::kSingleSignOn] != 0 && !session.ssoPinHash.empty()) {
      Bytes hash;
      secure::WipeOnExit wipeHash{&hash};
      if (pinReference(newPassword, &hash)) {
        wipe(session.ssoPinHash);
        session.ssoPinHash = hash;
        saveSSOCache(deviceId, hash);
      }
    }
    if (image[deviceinfo::kUserPasswordChanged] != 1 && deviceinfo::passwordChangedTime(image) == 0) {
      deviceinfo::setPasswordChangedTime(image, nowMs());
    }
    image[deviceinfo::kUserPasswordChanged] = 1;
    if (!setCCIDDeviceInfo(deviceId, image)) {
      logError("CCID changeTokenPin: setCCIDDeviceInfo failed");
      return kDeviceInfoUnavailable;
    }
    return 0;
  });
}

int PKCS11CCIDDeviceInterface::changeSOPassword(const char* deviceId, std::string currentSoPassword,
                                                std::string newSoPassword) {
  secure::WipeOnExit wipePasswords{&currentSoPassword, &newSoPassword};
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (newSoPassword.size() < kMinNewPasswordLength) {
    logError("CCID changeSOPassword: new password must be at least 4 bytes");
    return kNewPasswordTooShort;
  }
  if (currentSoPassword.empty()) {
    logError("CCID changeSOPassword: verifyPin failed");
    return kPinCheckFailed;
  }
  return runCardOperation("changeSOPassword", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID changeSOPassword: device initialization failed");
      return kDeviceNotReady;
    }
    if (!verifyPin(deviceId, kAdministrator, currentSoPassword)) {
      if (int unchecked = uncheckedPin(deviceId, "changeSOPassword")) return unchecked;
      logError("CCID changeSOPassword: verifyPin failed");
      return kPinCheckFailed;
    }
    if (!changePin(deviceId, kAdministrator, newSoPassword)) {
      logError("CCID changeSOPassword: changePin failed");
      return kCardRefused;
    }
    if (!ensureDeviceInfoLoaded(deviceId)) {
      logError("CCID changeSOPassword: device info not available");
      return kDeviceInfoUnavailable;
    }
    uint8_t* image = findSession(deviceId).deviceInfoImage.data();
    image[deviceinfo::kSoPasswordChanged] = 1;
    if (!setCCIDDeviceInfo(deviceId, image)) {
      logError("CCID changeSOPassword: setCCIDDeviceInfo failed");
      return kDeviceInfoUnavailable;
    }
    return 0;
  });
}

int PKCS11CCIDDeviceInterface::validateTokenPassword(const char* deviceId, std::string password, int) {
  secure::WipeOnExit wipePassword{&password};
  return retryOnSessionLost(deviceId, "validateTokenPassword", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID validateTokenPassword: device initialization failed");
      return kDeviceNotReady;
    }
    if (verifyPin(deviceId, kUser, password)) return 0;
    return pinFailure(deviceId, "validateTokenPassword");
  });
}

int PKCS11CCIDDeviceInterface::validateSOPassword(const char* deviceId, std::string soPassword) {
  secure::WipeOnExit wipePassword{&soPassword};
  return retryOnSessionLost(deviceId, "validateSOPassword", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID validateSOPassword: device initialization failed");
      return kDeviceNotReady;
    }
    if (verifyPin(deviceId, kAdministrator, soPassword)) return 0;
    if (int unchecked = uncheckedPin(deviceId, "validateSOPassword")) return unchecked;
    logError("CCID validateSOPassword: verifyPin failed");
    return kPinCheckFailed;
  });
}

int PKCS11CCIDDeviceInterface::getDevicePasswordFailureCount(const char* deviceId, bool soRole) {
  // The count is kept apart from the result: a count above 0 is no failure to be retried.
  int count = 0;
  int result = retryOnSessionLost(deviceId, "getDevicePasswordFailureCount", [&]() -> int {
    if (!ensureDeviceReady(deviceId)) {
      logError("CCID getDevicePasswordFailureCount: device initialization failed");
      return kDeviceNotReady;
    }
    findSession(deviceId).forgetDeviceInfo();  // the counters are read from the card every time
    if (!ensureDeviceInfoLoaded(deviceId)) {
      logError("CCID getDevicePasswordFailureCount: device info not available");
      return kDeviceInfoUnavailable;
    }
    const uint8_t* image = findSession(deviceId).deviceInfoImage.data();
    count = image[soRole ? deviceinfo::kSoFailures : deviceinfo::kUserTriesLeft];
    return 0;
  });
  return result == 0 ? count : result;
}
