// The single-sign-on check: while the window is open, the user PIN is taken as verified on this
// channel, or re-verified from the hash kept in memory (after a new channel) or in the cache file
// (in another process, or after a restart). Failed re-verifications cost no try: the card is asked
// with a hash that was right once, and a wrong one is only dropped.
#include <string>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"

using secure::wipe;

namespace {
constexpr uint8_t kUser = 0x02;
constexpr uint64_t kWindowMs = 1801000;  // open while less than this has passed
constexpr uint64_t kWindowSeconds = 1800;
constexpr size_t kPinHashLength = 16;
}  // namespace

bool PKCS11CCIDDeviceInterface::reverifyCachedPin(const char* serial) {
  Bytes hash = findSession(serial).ssoPinHash;
  secure::WipeOnExit wipeHash{&hash};
  int result = sendVerify(serial, kUser, hash);
  if (result != 0) {
    findSession(serial).pinNotChecked = unjudgedVerify(result);
    return false;
  }
  CardSession& session = findSession(serial);
  session.ssoVerified = true;
  uint8_t* image = session.deviceInfoImage.data();
  image[deviceinfo::kUserTriesLeft] = deviceinfo::kUserTries;
  deviceinfo::setSsoReferenceTime(image, nowMs());
  if (!setCCIDDeviceInfo(serial, image)) logError("CCID verifyPin: failed to update device info");
  return true;
}

bool PKCS11CCIDDeviceInterface::verifySingleSignOn(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  CardSession& session = findSession(serial);
  session.ssoExpired = false;
  const uint64_t reference = deviceinfo::ssoReferenceTime(session.deviceInfoImage.data());
  // Unsigned: a reference time in the future gives a huge elapsed time and closes the window.
  const uint64_t elapsed = nowMs() - reference;
  if (reference != 0 && elapsed >= kWindowMs) {
    logDebug("CCID verifyPin: SSO cache expired (" + std::to_string(elapsed / 1000) + "s > " +
             std::to_string(kWindowSeconds) + "s)");
    session.ssoExpired = true;
    wipe(session.ssoPinHash);
    session.ssoVerified = false;
    deleteSSOCache(serial);
    logDebug("CCID verifyPin: SSO active but no valid cached PIN, requiring user input");
    return false;
  }
  if (session.ssoVerified) {
    logDebug("CCID verifyPin: SSO active, skipping VERIFY (card security state valid)");
    return true;
  }
  if (!session.ssoPinHash.empty()) {
    logDebug("CCID verifyPin: SSO re-verifying with cached PIN after PACE re-establishment");
    if (reverifyCachedPin(serial)) {
      logDebug("CCID verifyPin: SSO cached PIN re-verification succeeded");
      return true;
    }
    if (findSession(serial).pinNotChecked != 0) return false;  // the card never judged it: the cache stays
    logError("CCID verifyPin: SSO cached PIN re-verification failed, clearing cache");
    wipe(findSession(serial).ssoPinHash);
    deleteSSOCache(serial);
  }
  Bytes fromFile;
  loadSSOCache(serial, &fromFile);
  if (!fromFile.empty() && fromFile.size() != kPinHashLength) {
    // Not a hash this code wrote: never sent to the card.
    logError("CCID verifyPin: SSO file-cached PIN has a wrong length, clearing");
    deleteSSOCache(serial);
  } else if (!fromFile.empty()) {
    CardSession& current = findSession(serial);
    wipe(current.ssoPinHash);
    current.ssoPinHash = fromFile;
    logDebug("CCID verifyPin: SSO re-verifying with file-cached PIN after app restart");
    if (reverifyCachedPin(serial)) {
      wipe(fromFile);
      logDebug("CCID verifyPin: SSO file-cached PIN re-verification succeeded");
      return true;
    }
    if (findSession(serial).pinNotChecked != 0) {
      wipe(fromFile);
      return false;
    }
    logError("CCID verifyPin: SSO file-cached PIN re-verification failed, clearing");
    wipe(findSession(serial).ssoPinHash);
    deleteSSOCache(serial);
  }
  wipe(fromFile);
  logDebug("CCID verifyPin: SSO active but no valid cached PIN, requiring user input");
  return false;
}
