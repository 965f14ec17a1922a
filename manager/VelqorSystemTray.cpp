/*
 * Carries device events from the watcher thread to the token-manager window. Each entry point
 * updates the serial list under serialsLock_ on the calling thread, then posts a task to the UI
 * queue, so window_, pendingPrompt_ and the stored work-area size are read and changed on the FLTK
 * thread. Opening the window hands it every serial known at that moment, so tokens that arrived
 * before the window existed are listed too. While a password prompt is open, opening the window
 * only raises the prompt, and removing that prompt's token answers it as No.
 */
#include "manager/VelqorSystemTray.h"

#include <algorithm>

#include "common/Logging.h"
#include "manager/DeviceEvents.h"

namespace {

const char* const kBalloonTitle = "Velqor DSC";
const char* const kPromptTitle = "Password Change Required";
const char* const kPromptMessage =
    "\nUser password not yet changed.\n\nKindly change the password by Clicking the Yes Button.";

}  // namespace

VelqorSystemTray::VelqorSystemTray(UiTaskQueue& queue, WindowFactories windows, Shell shell)
    : queue_(queue), windows_(std::move(windows)), shell_(std::move(shell)) {}

VelqorSystemTray::~VelqorSystemTray() {
  if (window_) window_->dispose();
}

void VelqorSystemTray::deviceConnected(const std::string& serial, bool promptPasswordChange) {
  {
    std::lock_guard<std::mutex> hold(serialsLock_);
    // Recorded before the task is posted, so a window opened by any later task already lists this
    // serial.
    connectedSerials_.push_back(serial);
  }
  // A token reporting kUnserializedSerial opens or raises the window before its arrival is passed
  // on.
  if (serial == kUnserializedSerial) {
    queue_.post([this, serial] {
      openTokenManagement();
      if (window_) window_->deviceConnected(serial);
    });
  } else if (promptPasswordChange) {
    queue_.post([this, serial] { this->promptPasswordChange(serial); });
  } else {
    queue_.post([this, serial] {
      if (window_) window_->deviceConnected(serial);
    });
  }
}

void VelqorSystemTray::deviceRemoved(const std::string& serial) {
  // The balloon task is posted before the removal task, and the queue runs tasks in post order, so
  // the balloon comes first.
  notify("Token removed");
  {
    std::lock_guard<std::mutex> hold(serialsLock_);
    connectedSerials_.erase(std::remove(connectedSerials_.begin(), connectedSerials_.end(), serial),
                            connectedSerials_.end());
  }
  queue_.post([this, serial] {
    // A prompt still open for the removed token is ended as No: setResult(0) then hide ends the
    // modal loop in promptPasswordChange, whose result of 0 leaves the window closed.
    if (pendingPrompt_ && pendingPromptSerial_ == serial) {
      pendingPrompt_->setResult(0);
      pendingPrompt_->hide();
    }
    if (window_) window_->deviceRemoved(serial);
  });
}

void VelqorSystemTray::notify(const std::string& message) {
  queue_.post([this, message] {
    if (shell_.showBalloon) shell_.showBalloon(kBalloonTitle, message);
  });
}

std::vector<std::string> VelqorSystemTray::connectedSerials() {
  std::lock_guard<std::mutex> hold(serialsLock_);
  return connectedSerials_;
}

void VelqorSystemTray::promptPasswordChange(const std::string& serial) {
  // With the window already open, the question is skipped and the token is only listed.
  if (window_) {
    window_->deviceConnected(serial);
    return;
  }
  if (!windows_.confirm) return;
  std::unique_ptr<ConfirmPrompt> prompt = windows_.confirm(1.5, 1.5, kPromptTitle, kPromptMessage);
  // pendingPrompt_ points at the prompt only while showModal runs, so removals and
  // openTokenManagement can reach it during that nested loop. Both fields are cleared before the
  // prompt is destroyed.
  pendingPrompt_ = prompt.get();
  pendingPromptSerial_ = serial;
  int result = prompt->showModal();
  pendingPrompt_ = nullptr;
  pendingPromptSerial_.clear();
  prompt.reset();
  // Only Yes (1) opens the window. pendingPrompt_ is already cleared here, so openTokenManagement
  // does not merely raise the prompt.
  if (result == 1) openTokenManagement();
}

void VelqorSystemTray::openTokenManagement() {
  if (pendingPrompt_) {
    pendingPrompt_->raise();
    return;
  }
  int width = 0, height = 0;
  if (shell_.workArea) shell_.workArea(width, height);
  // A shown window is only raised when the work area is the same size as when it was built. A
  // change, for example from 1920x1040 to 1280x680, rebuilds it. Without a workArea hook both
  // sizes stay 0 and always match.
  if (window_ && window_->shown() && width == workAreaWidth_ && height == workAreaHeight_) {
    window_->show();
    return;
  }
  if (window_) closeWindow();
  if (!windows_.tokenManager) return;
  workAreaWidth_ = width;
  workAreaHeight_ = height;
  window_ = windows_.tokenManager();
  if (!window_) return;
  // A close by the user goes through closeWindow, which clears window_, so later tasks skip the
  // window being ended.
  window_->setCloseCallback([this] { closeWindow(); });
  std::vector<std::string> serials = connectedSerials();
  logDebug("connected device count : " + std::to_string(serials.size()));
  for (const std::string& serial : serials) window_->deviceConnected(serial);
  window_->show();
}

void VelqorSystemTray::closeWindow() {
  // window_ is cleared before dispose, and dispose defers deletion until the current FLTK callback
  // returns, so this may run from the window's own close callback.
  TokenManagerWindow* window = window_;
  window_ = nullptr;
  if (window) window->dispose();
}
