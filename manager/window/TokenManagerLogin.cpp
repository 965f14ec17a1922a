// The login panel, the user's and the administrator's login, the password check that guards the
// destructive operations, the password changes and the logout.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Image.H>

#include <chrono>
#include <thread>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "manager/TimeReset.h"
#include "manager/ui/AnimatedGif.h"
#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PillToggle.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/WindowShape.h"
#include "manager/window/TokenManager.h"
#include "manager/window/WindowRules.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::window {

using ui::px;

namespace {

// The token's initialisation normally ends within a second or two; a wait that never ends would
// leave the overlay up for good.
constexpr auto kDeviceInitWait = std::chrono::seconds(30);

// Deletes the image being replaced before setting the new one, so the button holds only the
// picture set last; on the first call the button has no image, and deleting a null pointer does
// nothing.
void showEye(Fl_Widget* button, bool open) {
  delete button->image();
  button->image(ui::ImageCache::instance().getScaled(ui::imagesFolder() + (open ? "eye_open.png" : "eye_closed.png"),
                                                     20, 20, false));
  button->redraw();
}

}  // namespace

// Returns at once while a login panel exists, so logout must remove the old panel before calling
// this. The option groups are removed and the stored password is wiped, so nothing from the last
// session survives into the new login.
void TokenManager::setupLogin() {
  if (loginGroup_) return;
  removeWidget(userOptionsGroup_);
  removeWidget(adminOptionsGroup_);
  if (DeviceEntry* entry = currentEntry()) {
    secure::wipe(entry->password);
    entry->password.clear();
  }
  int p = loginPanelTop();  // centred, unless the device list reaches down there
  begin();
  // Height covers three rows and two gaps of 20 units: the role toggle at p, the input at p + bh +
  // 20 and the login button at p + 2bh + 40.
  loginGroup_ = new Fl_Group(leftX_, p, leftWidth_, 3 * buttonHeight_ + px(40, scaleY_));
  roleToggle_ = new ui::FLPillToggle(leftX_, p, leftWidth_, buttonHeight_, "User", "Admin", ui::scaledFont(18, scaleY_));
  // Segment 1 is the administrator; any other segment, including 0, shows the user's login.
  roleToggle_->setCallback([this](int segment) {
    if (segment == 1) showAdminLogin();
    else showUserLogin();
  });
  int inputY = p + buttonHeight_ + px(20, scaleY_);
  passwordInput_ = ui::makeSecretInput(leftX_, inputY, leftWidth_, buttonHeight_, "Enter Your Password",
                                       ui::scaledFont(15, scaleY_), scaleY_);
  // The input, reveal button and login button stay inactive until a role is chosen; showLoginState
  // activates them.
  passwordInput_->deactivate();
  // The eye sits inside the input's right end: 36 units wide, 4 units from the edge, and 4 units
  // inset from the input's top and bottom.
  revealButton_ = new ui::FLHandCursorButton(leftX_ + leftWidth_ - px(4, scaleX_) - px(36, scaleX_),
                                             inputY + px(4, scaleY_), px(36, scaleX_), buttonHeight_ - px(8, scaleY_));
  revealButton_->box(FL_NO_BOX);
  revealButton_->down_box(FL_NO_BOX);
  revealButton_->clear_visible_focus();
  showEye(revealButton_, false);
  revealButton_->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->togglePasswordVisible(); },
                          this);
  revealButton_->deactivate();
  loginButton_ = new ui::FLHoverButton(leftX_, p + 2 * buttonHeight_ + px(40, scaleY_), leftWidth_, buttonHeight_,
                                       "login_user_disabled.png");
  loginButton_->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->login(); }, this);
  loginButton_->deactivate();
  loginGroup_->end();
  end();
  // The input starts as a secret field, and this flag has to agree with it.
  passwordVisible_ = false;
  redraw();
}

// Puts the panel back to the state setupLogin builds, with no segment chosen (value -1), and also
// wipes anything already typed.
void TokenManager::disableLogin() {
  if (!loginGroup_) return;
  roleToggle_->value = -1;
  roleToggle_->active = false;
  roleToggle_->redraw();
  loginButton_->setImages("login_user_disabled.png");
  loginButton_->deactivate();
  ui::wipeInput(passwordInput_);
  passwordInput_->input_type(FL_SECRET_INPUT);
  passwordInput_->deactivate();
  revealButton_->deactivate();
  passwordVisible_ = false;
  showEye(revealButton_, false);
  platform::ui_trace::event("login-state", "disabled");
}

// role is 0 for the user and 1 for the administrator, the same values roleToggle_ reports and
// onDeviceInitDone checks.
static void showLoginState(ui::FLPillToggle* toggle, ui::FLSecretInputWithPlaceholder* input,
                           Fl_Widget* reveal, bool visible, ui::FLHoverButton* button, int role) {
  toggle->value = role;
  toggle->active = true;
  toggle->redraw();
  input->activate();
  // Each role switch clears the field and hides it again, so a password typed under one role is
  // not submitted under the other.
  ui::wipeInput(input);
  input->input_type(FL_SECRET_INPUT);
  reveal->activate();
  showEye(reveal, visible);
  button->setImages(role == 1 ? "login_admin.png" : "login_user.png");
  button->activate();
  button->redraw();
  Fl::focus(input);
  input->redraw();  // its focus ring, also when the role switch, not the field, had the keyboard
  platform::ui_trace::event("login-state", role == 1 ? "admin" : "user");
}

void TokenManager::showUserLogin() {
  if (!loginGroup_) return;
  passwordVisible_ = false;
  showLoginState(roleToggle_, passwordInput_, revealButton_, passwordVisible_, loginButton_, 0);
}

void TokenManager::showAdminLogin() {
  if (!loginGroup_) return;
  passwordVisible_ = false;
  showLoginState(roleToggle_, passwordInput_, revealButton_, passwordVisible_, loginButton_, 1);
}

// Swaps the input between secret and plain text, and keeps the eye picture matching
// passwordVisible_.
void TokenManager::togglePasswordVisible() {
  if (!passwordInput_) return;
  passwordVisible_ = !passwordVisible_;
  showEye(revealButton_, passwordVisible_);
  passwordInput_->input_type(passwordVisible_ ? FL_NORMAL_INPUT : FL_SECRET_INPUT);
  passwordInput_->redraw();
}

// The typed text is stored on the current entry before it is checked, replacing a wiped old value.
// The local copy is wiped once checked. The wait for the device runs on a worker thread; its
// outcome comes back through the UI queue.
void TokenManager::login() {
  DeviceEntry* entry = currentEntry();
  std::string typed = passwordInput_ ? passwordInput_->value() : "";
  if (entry) {
    secure::wipe(entry->password);
    entry->password = typed;
  }
  std::string problem = loginInputError(typed);
  secure::wipe(typed);
  if (!problem.empty()) {
    ui::VelqorMessageBox::showError(problem);
    return;
  }
  // A failure the core already reports is handled at once, without starting the wait: the window
  // falls back to no device and a disabled login.
  if (deps_.core.deviceInitStatus() == -1) {
    ui::VelqorMessageBox::showError("Device init failed");
    setupNoDevice();
    disableLogin();
    return;
  }
  showProcessing("Connecting token, please wait..");
  // The serial is copied so that the worker acts on the token shown when Login was pressed.
  std::string serial = currentSerial_;
  
  CoreApi& core = deps_.core;
  // The posted task checks this weak handle and returns if it has expired, so it never reaches a
  // TokenManager whose flag has gone.
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  // Polls every 100 ms until the 30-second deadline. Status 1 first runs initDevice, and status -1
  // also counts as an answer; only a wait that reaches the deadline is reported as a failure here.
  std::thread([serial, &core, alive, &queue, this] {
    auto deadline = std::chrono::steady_clock::now() + kDeviceInitWait;
    bool finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = core.deviceInitStatus();
      if (status == 1) {
        core.initDevice(serial, true);
        finished = true;
        break;
      }
      if (status == -1) {
        finished = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    queue.post([alive, this, finished] {
      if (alive.expired()) return;
      if (!finished) {
        hideProcessing();
        logError("Device init wait ended without an answer");
        ui::VelqorMessageBox::showError("Device init failed");
        return;
      }
      onDeviceInitDone();
    });
  }).detach();
}

// Which check runs depends on the role toggle: 0 verifies the user and 1 the administrator. Any
// other value, such as -1 after disableLogin, does nothing.
void TokenManager::onDeviceInitDone() {
  hideProcessing();
  if (!roleToggle_) return;
  if (roleToggle_->value == 0) verifyUser();
  else if (roleToggle_->value == 1) verifyAdmin();
}

void TokenManager::verifyUser() {
  // The blank processing overlay appears only for a token with an enrolled finger on Windows 8 or
  // later. A login concerns no object, so an empty ObjectId is passed.
  if (fingersEnrolled(currentTokenInfo()) && ui::isWindows8OrLater()) showProcessing(" ");
  startVerification(VerifiedOperation::Login, ObjectId{}, currentPassword());
}

// logout clears the entry's serial number, so the first verification after it reads the token info
// again; failing that read ends with a read-failure message. A fingerprint overlay is built before
// the worker starts and shown only after it has started. The result is always handled on the UI
// thread by onVerifyUserResult.
void TokenManager::startVerification(VerifiedOperation operation, const ObjectId& id, const std::string& password) {
  DeviceEntry* entry = currentEntry();
  if (entry && entry->info.serialNumber.empty()) {
    TokenInfo info = fetchTokenInfo(currentSerial_);
    entry->info = info;
  }
  if (!entry || entry->info.serialNumber.empty()) {
    hideProcessing();
    logDebug("token info failed");
    showReadFailure(currentSerial_);
    return;
  }
  const TokenInfo& info = entry->info;
  if (fingersEnrolled(info)) {
    // Any earlier overlay and its animation are dropped first, so at most one exists.
    closeFingerprintOverlay();
    int w = 270, h = 407;
    fingerprintOverlay_ = new Fl_Double_Window(w, h);
    fingerprintOverlay_->border(0);
    fingerprintOverlay_->color(static_cast<Fl_Color>(0x01020300));
    fingerprintOverlay_->box(FL_FLAT_BOX);
    fingerprintOverlay_->xclass("VelqorFingerprintVerify");
    auto* picture = new ui::FLImageButton(0, 0, w, h);
    picture->box(FL_NO_BOX);
    ui::setButtonImage(picture, "fp_verify_dialog.png");
    // The 200 by 200 animation box is centred in the 270 by 407 overlay, at (35, 103).
    auto* animationBox = new Fl_Box((w - 200) / 2, (h - 200) / 2, 200, 200);
    fingerprintOverlay_->end();
    fingerprintOverlay_->set_modal();
    // Centred over the manager window in screen coordinates.
    fingerprintOverlay_->position(x_root() + (this->w() - w) / 2, y_root() + (this->h() - h) / 2);
    fingerprintAnimation_ =
        std::make_unique<ui::AnimatedGif>(ui::imagesFolder() + fingerprintAnimation(info.model, pictureAvailable));
    fingerprintAnimation_->attach(animationBox, 200, 200);
  }
  std::string serial = currentSerial_;
  // The worker gets its own copy, captured by value; the lambda is mutable so that it can wipe
  // that copy after use.
  std::string secret = password;
  
  CoreApi& core = deps_.core;
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  std::thread([serial, secret, operation, id, &core, alive, &queue, this]() mutable {
    VerifyUserResult result;
    result.operation = operation;
    result.id = id;
    result.serial = serial;
    // The role argument is 1 here and 2 in verifyAdmin. attemptsLeft is filled through the out
    // parameter and carried to the failure text.
    result.code = core.validatePassword(serial, secret, 1, result.attemptsLeft);
    secure::wipe(secret);
    // Only a successful login runs initDevice on the worker; the destructive operations go on to
    // their own worker calls from onVerifyUserResult.
    if (result.code == 0 && operation == VerifiedOperation::Login) core.initDevice(serial, true);
    queue.post([alive, this, result] {
      if (alive.expired()) return;
      onVerifyUserResult(result);
    });
  }).detach();
  // Wipes the caller's copy; the worker has already taken its own.
  secure::wipe(secret);
  if (fingerprintOverlay_) {
    fingerprintOverlay_->show();
    // Only the picture shows: the overlay takes the picture's outline.
    if (Fl_Widget* picture = fingerprintOverlay_->child(0))
      if (picture->image()) ui::applyShapeFromImage(fingerprintOverlay_, picture->image());
    platform::ui_trace::windowShown("Velqor Fingerprint", "VelqorFingerprintVerify", 0x010203);
    // The animation starts only when the GIF loaded; otherwise the still picture stays alone.
    if (fingerprintAnimation_->valid()) fingerprintAnimation_->start();
  }
}

// Can be called when no overlay is open: only the animation reset then takes effect.
void TokenManager::closeFingerprintOverlay() {
  // The animation lets go of its box before the overlay (and the box with it) is deleted.
  fingerprintAnimation_.reset();
  if (fingerprintOverlay_) {
    fingerprintOverlay_->hide();
    platform::ui_trace::windowHidden("Velqor Fingerprint", "VelqorFingerprintVerify");
    delete fingerprintOverlay_;
    fingerprintOverlay_ = nullptr;
  }
}

// The overlay is closed before the serial check, so it comes down even when the result is
// discarded.
void TokenManager::onVerifyUserResult(const VerifyUserResult& result) {
  hideProcessing();
  closeFingerprintOverlay();
  // The token the check ran on is gone or no longer shown: its outcome belongs to nothing here.
  if (result.serial != currentSerial_ || !currentEntry()) return;
  // Code 48 goes to timeMismatch with no error message and no wiping of the field.
  if (result.code == 48) {
    timeMismatch();
    return;
  }
  if (result.code != 0) {
    ui::VelqorMessageBox::showError(userCheckFailureText(fingersEnrolled(currentTokenInfo()), result.attemptsLeft));
    // After a failed login only the field is cleared; after a failed check for a destructive
    // operation the panel is left as it is.
    if (result.operation == VerifiedOperation::Login && passwordInput_) ui::wipeInput(passwordInput_);
    return;
  }
  switch (result.operation) {
    case VerifiedOperation::Login: {
      DeviceEntry* entry = currentEntry();
      // currentEntry cannot be null here, because the check above returned when it was.
      entry->loggedIn = true;
      entry->admin = false;
      setupUserOptions(false);
      break;
    }
    case VerifiedOperation::DeleteCertificate:
      showProcessing("Deleting certificate, please wait..");
      startDeleteCertificate(result.id);
      break;
    case VerifiedOperation::Zeroize:
      showProcessing("Zeroizing token, please wait..");
      startZeroize();
      break;
    case VerifiedOperation::DeleteKeyPair:
      showProcessing("Deleting keypair, please wait..");
      startDeleteKeyPair(result.id);
      break;
  }
}

// Unlike the user's check, this one runs on the UI thread and blocks it during validatePassword.
// An admin login is refused while the user password is unchanged and user tries remain; once
// userTriesLeft reaches 0, the administrator may log in anyway.
void TokenManager::verifyAdmin() {
  TokenInfo info = fetchTokenInfo(currentSerial_);
  if (info.serialNumber.empty()) {
    showReadFailure(currentSerial_);
    return;
  }
  if (!passwordChanged(info) && userTriesLeft(info) > 0) {
    ui::VelqorMessageBox::showInfo("User password not changed, kindly change to continue..");
    return;
  }
  int count = 0;
  // count is passed to adminCheckFailureText, which reports the password as locked once count
  // reaches 8.
  int code = deps_.core.validatePassword(currentSerial_, currentPassword(), 2, count);
  if (code == 0) {
    if (DeviceEntry* entry = currentEntry()) {
      entry->loggedIn = true;
      entry->admin = true;
    }
    setupAdminOptions(info);
  } else if (code == 48) {
    timeMismatch();
  } else {
    ui::VelqorMessageBox::showError(adminCheckFailureText(count));
    if (passwordInput_) ui::wipeInput(passwordInput_);
  }
}

void TokenManager::timeMismatch() { manager::handleTimeMismatch(scaleX_, scaleY_); }

// Only a dialog result of 1 counts as yes; any other close is a no.
bool TokenManager::confirm(const std::string& picture) {
  ui::ConfirmationDialog dialog(scaleX_, scaleY_, picture);
  return dialog.showModal() == 1;
}

// password is written only when the dialog returns 1, so a cancel leaves the caller's string
// untouched.
bool TokenManager::askVerification(const std::string& picture, std::string& password) {
  ui::VerificationDialog dialog(scaleX_, scaleY_, picture);
  if (dialog.showModal() != 1) return false;
  password = dialog.password();
  return true;
}

// The user's panel changes the user password and the administrator's panel the SO password. The
// old-password field is pre-filled with the default only for a user whose password was never
// changed.
void TokenManager::changePassword() {
  std::string oldPassword, newPassword;
  std::string serial = currentSerial_;
  bool userPanel = userOptionsGroup_ != nullptr;
  int result = withOverlay([&] {
    ui::ChangePasswordDialog dialog(scaleX_, scaleY_);
    if (userPanel && !passwordChanged(currentTokenInfo())) dialog.setOldPassword(kDefaultUserPassword);
    int answer = dialog.showModal();
    if (answer == 1) {
      oldPassword = dialog.oldPassword();
      newPassword = dialog.newPassword();
    }
    return answer;
  });
  // A dialog closed by a removal is a cancel.
  if (result != 1 || serial != currentSerial_ || !currentEntry()) {
    secure::wipe(oldPassword);
    secure::wipe(newPassword);
    return;
  }
  // changeSOPassword never sets attempts, so it stays -1 and changePasswordFailureText gives the
  // generic "Change password failed." text.
  int attempts = -1;
  bool ok = userPanel ? deps_.core.changeUserPassword(serial, oldPassword, newPassword, attempts)
                      : deps_.core.changeSOPassword(serial, oldPassword, newPassword);
  secure::wipe(oldPassword);
  if (ok) {
    ui::VelqorMessageBox::showSuccess("Password has been changed successfully, login with new password");
    // With the certificate area still shown for the same token, the session continues with the new
    // password stored on the entry; otherwise the user is logged out.
    if (certificateArea_ && currentEntry() && serial == currentSerial_) {
      std::string& password = currentEntry()->password;
      secure::wipe(password);
      password = newPassword;
    } else {
      logout();
    }
  } else {
    ui::VelqorMessageBox::showError(changePasswordFailureText(attempts));
  }
  secure::wipe(newPassword);
}

// Builds the user options with the first-change flag set and shows the window before the dialog
// opens. The old password is always the default one. The change itself runs on a worker thread.
void TokenManager::startInitialPasswordChange() {
  setupUserOptions(true);
  show();
  std::string oldPassword, newPassword;
  std::string serial = currentSerial_;
  int result = withOverlay([&] {
    ui::ChangePasswordDialog dialog(scaleX_, scaleY_);
    dialog.setOldPassword(kDefaultUserPassword);
    int answer = dialog.showModal();
    if (answer == 1) {
      oldPassword = dialog.oldPassword();
      newPassword = dialog.newPassword();
    }
    return answer;
  });
  if (result != 1 || serial != currentSerial_) {
    secure::wipe(oldPassword);
    secure::wipe(newPassword);
    return;
  }
  showProcessing("Changing password, Please wait...");
  
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  CoreApi& core = deps_.core;
  std::thread([serial, oldPassword, newPassword, &core, alive, &queue, this]() mutable {
    int attempts = -1;
    bool ok = core.changeUserPassword(serial, oldPassword, newPassword, attempts);
    secure::wipe(oldPassword);
    secure::wipe(newPassword);
    queue.post([alive, this, ok, attempts, serial] {
      if (alive.expired()) return;
      // If the token shown changed meanwhile, the processing overlay is removed and the result is
      // dropped.
      if (serial != currentSerial_) {
        hideProcessing();
        return;
      }
      onInitialPasswordChangeResult(ok, attempts);
    });
  }).detach();
  // These are the caller's copies; the worker wipes the copies it captured.
  secure::wipe(oldPassword);
  secure::wipe(newPassword);
}

void TokenManager::onInitialPasswordChangeResult(bool ok, int attemptsLeft) {
  hideProcessing();
  if (ok) {
    ui::VelqorMessageBox::showSuccess("Password has been changed successfully, login with new password");
    // A successful first change ends the session, so the next login uses the new password.
    logout();
  } else {
    ui::VelqorMessageBox::showError(initialChangeFailureText(attemptsLeft));
  }
}

// removeLoginPanel must run before setupLogin, which returns at once while loginGroup_ is still
// set. Fl::check handles pending events after the removals, before the new panel is built.
void TokenManager::logout() {
  removeOptionPanels();
  removeCertificateArea();
  removeLoginPanel();
  if (editButton_) {
    editButton_->deactivate();
    editButton_->hide();
  }
  if (settingsButton_) settingsButton_->hide();
  if (refreshButton_) refreshButton_->hide();
  Fl::check();
  setupLogin();
  showUserLogin();
  // The keyboard went with the options: the window's first control takes it, not the new field.
  focusFirstControl();
  // Clearing the serial number makes the next startVerification read the token info again.
  if (DeviceEntry* entry = currentEntry()) {
    entry->info.serialNumber.clear();
    entry->loggedIn = false;
  }
  redraw();
  // Draws now instead of waiting for the event loop.
  Fl::flush();
}

}  // namespace manager::window
