// The operations that change the token as a whole: renaming, single sign-on, refresh, the
// fingerprint management, and the administrator's initialisation and zeroization.
#include <FL/Fl.H>

#include <algorithm>
#include <thread>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/SettingsDialogs.h"
#include "manager/window/StoreCleanup.h"
#include "manager/window/TokenManager.h"
#include "manager/window/WindowRules.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::window {

void TokenManager::startEditName() {
  if (!nameLabel_ || !editButton_) return;
  editButton_->hide();
  nameLabel_->startEditing();
}

void TokenManager::onLabelChanged(const std::string& newText) {
  // Ended from the keyboard (Enter, Escape), the keyboard goes back to the pencil that began it;
  // ended by moving the keyboard elsewhere, it stays there.
  bool keyboardInEdit = nameLabel_ && nameLabel_->keyboardAtEnd();
  std::string name = newText;
  utils_.trim(name);
  // The label belongs to one token: a rename reaches only that token, and only while it is shown.
  std::string serial = nameLabel_ ? nameLabel_->serial() : "";
  if (serial.empty() || serial != currentSerial_) return;
  if (!validTokenName(name)) {
    ui::VelqorMessageBox::showError("Device name not valid");
  } else if (deps_.core.setTokenName(serial, name) != 0) {
    ui::VelqorMessageBox::showError("Change token name failed");
  } else if (nameLabel_ && nameLabel_->serial() == serial) {
    nameLabel_->setText(name);
    // The list names the token as the token now does, without waiting for its next read.
    if (DeviceEntry* entry = currentEntry()) entry->info.label = name;
    setupDeviceList();
    platform::ui_trace::event("renamed", serial + " | " + name);
  }
  if (!editButton_) return;
  editButton_->show();
  if (keyboardInEdit && editButton_->active()) {
    ui::focusNativeWindow(*this);
    editButton_->take_focus();
  }
}

void TokenManager::openSettings() {
  std::string serial = currentSerial_;  // taken before the dialog opens
  TokenInfo info = fetchTokenInfo(serial);
  if (info.serialNumber.empty()) {
    logDebug("token info failed");
    showReadFailure(serial);
    return;
  }
  int result = withOverlay([&] { return ui::SettingsDialog(scaleX_, scaleY_, info).showModal(); });
  // A dialog closed by a removal is a cancel; a token no longer shown is not switched.
  if (serial != currentSerial_ || !currentEntry()) return;
  if (result == 1 && info.singleSignOnEnabled == 0) {
    deps_.core.setSingleSignOn(serial, 1);
    platform::ui_trace::event("single-sign-on", serial + " 1");
  } else if (result != 1 && info.singleSignOnEnabled == 1) {
    deps_.core.setSingleSignOn(serial, 0);
    platform::ui_trace::event("single-sign-on", serial + " 0");
  }
}

void TokenManager::refreshToken() {
  showProcessing("Refreshing token, please wait..");
  std::string serial = currentSerial_;
  CoreApi& core = deps_.core;
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  std::thread([serial, &core, alive, &queue, this] {
    bool ok = core.initDevice(serial, true) == 0;
    queue.post([alive, this, ok, serial] {
      if (alive.expired()) return;
      hideProcessing();
      if (serial != currentSerial_) return;
      if (ok) setupUserOptions(false);
      else ui::VelqorMessageBox::showError("Refresh token failed, kindly disconnect and connect the token to continue..");
    });
  }).detach();
}

void TokenManager::openFingerprints() {
  showProcessing("Fetching finger details, please wait...");
  std::string serial = currentSerial_;
  
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  CoreApi& core = deps_.core;
  std::thread([serial, &core, alive, &queue, this] {
    bool ok = core.initFingerList(serial) == 0;
    queue.post([alive, this, ok, serial] {
      if (alive.expired()) return;
      hideProcessing();
      if (serial != currentSerial_) return;
      if (!ok) {
        ui::VelqorMessageBox::showError("Get finger list from device failed");
        return;
      }
      if (!deps_.services.manageFingerprints) {
        logDebug("Fingerprint management is not part of this build");
        return;
      }
      ui::KeyboardReturn back;  // on Fingerprints when the options stay as they are
      TokenInfo before = fetchTokenInfo(serial);
      int result = withOverlay([&] { return deps_.services.manageFingerprints(serial, scaleX_, scaleY_); });
      // Close builds the options again. Escape leaves them, unless the first finger was enrolled
      // or the last one deleted meanwhile (the options follow that), so the reminder of a token
      // without a finger does not come back merely because the dialog was looked at. Nothing is
      // built for a token that went meanwhile (its removal is on its way).
      std::vector<std::string> connected = deps_.core.connectedDevices();
      bool present = std::find(connected.begin(), connected.end(), serial) != connected.end();
      bool shownStill = present && serial == currentSerial_ && userOptionsGroup_;
      if (shownStill && (result == 1 || fingersEnrolled(before) != fingersEnrolled(fetchTokenInfo(serial)))) {
        keyboardOpener_ = "fp_management.png";
        setupUserOptions(false);
        keyboardOpener_.clear();
        placeKeyboardInOptions();
        return;
      }
      keyboardInReadingOrder();
      back.giveBack();
    });
  }).detach();
}

// Runs a token-wide wipe (initialise or zeroize) on a worker: the token's certificates leave the
// user's store once the token call succeeded, then the result is shown on the window's thread.
void TokenManager::runTokenWipe(const std::string& serial, std::string password, TokenWipe wipe) {
  CoreApi& core = deps_.core;
  platform::cert_store::CertStore* store = deps_.store;
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  std::thread([serial, password, &core, store, alive, &queue, wipe, this]() mutable {
    std::vector<VelqorCertificate> certificates = core.certificates(serial);
    int code = wipe.call(core, serial, password);
    secure::wipe(password);
    if (code != 0) logError(std::string(wipe.failureLog) + std::to_string(code));
    else if (store) cleanStore(*store, core, certificates, serial);
    queue.post([alive, this, ok = code == 0, serial, wipe] {
      if (alive.expired()) return;
      hideProcessing();
      if (ok) ui::VelqorMessageBox::showSuccess(wipe.successText);
      else ui::VelqorMessageBox::showError(wipe.failureText);
      if (wipe.refreshAfter && serial == currentSerial_ && currentEntry()) setupDeviceInfo(currentSerial_);
    });
  }).detach();
  secure::wipe(password);
}

void TokenManager::initialiseToken() {
  std::string serial = currentSerial_;
  bool yes = withOverlay([&] { return confirm("confirm_init_token.png") ? 1 : 0; }) == 1;
  if (!yes || serial != currentSerial_ || !currentEntry()) return;
  showProcessing("Initialising token, please wait..");
  runTokenWipe(serial, currentPassword(),
               TokenWipe{[](CoreApi& core, const std::string& s, const std::string& p) { return core.initializeToken(s, p); },
                         "Token initialisation failed : ", "Token initialised successfully",
                         "Token initialisation failed", true});
}

void TokenManager::zeroizeToken() {
  std::string serial = currentSerial_;
  bool yes = withOverlay([&] { return confirm("confirm_zeroize_token.png") ? 1 : 0; }) == 1;
  if (!yes || serial != currentSerial_) return;
  std::string password;
  bool given = withOverlay([&] { return askVerification("verification.png", password) ? 1 : 0; }) == 1;
  if (given && serial == currentSerial_ && currentEntry())
    startVerification(VerifiedOperation::Zeroize, ObjectId{}, password);
  secure::wipe(password);
}

void TokenManager::startZeroize() {
  runTokenWipe(currentSerial_, currentPassword(),
               TokenWipe{[](CoreApi& core, const std::string& s, const std::string& p) { return core.zeroizeKey(s, p); },
                         "Token zeroization failed : ", "Token zeroized successfully", "Token zeroization failed",
                         false});
}

void TokenManager::cleanStore(platform::cert_store::CertStore& store, CoreApi& core,
                              const std::vector<VelqorCertificate>& certificates, const std::string& serial) {
  for (const VelqorCertificate& certificate : certificates) {
    CertificateDetails details;
    std::vector<uint8_t> der = certificateDer(certificate);
    if (core.certificateDetails(der, details) != 0) continue;  // unparsable: passed over
    if (!removeCertificateFromStore(store, der, serial))
      logError("Delete certificate from store failed : " + details.subject);
  }
}

}  // namespace manager::window
