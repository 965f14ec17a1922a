#pragma once
// The application object: owns the notification-area icon and is the hand-over point between the
// watcher thread and the token-manager window. It keeps the connected serials, opens the window,
// passes arrivals and removals on to it (always as tasks of the UI queue, so only the FLTK thread
// ever reads the window pointer) and asks for a password change a token still needs.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/TrayEvents.h"
#include "manager/UiTaskQueue.h"
#include "manager/WindowPorts.h"

class VelqorSystemTray : public TrayEvents {
 public:
  // How the object shows a balloon (title, message) and reads the work-area size; FLTK thread.
  struct Shell {
    std::function<void(const std::string&, const std::string&)> showBalloon;
    std::function<void(int&, int&)> workArea;
  };

  VelqorSystemTray(UiTaskQueue& queue, WindowFactories windows, Shell shell);
  ~VelqorSystemTray() override;

  // Watcher thread.
  void deviceConnected(const std::string& serial, bool promptPasswordChange) override;
  void deviceRemoved(const std::string& serial) override;
  void notify(const std::string& message) override;

  // FLTK thread.
  void openTokenManagement();
  void promptPasswordChange(const std::string& serial);
  bool windowOpen() const { return window_ != nullptr; }
  bool promptPending() const { return pendingPrompt_ != nullptr; }

  std::vector<std::string> connectedSerials();

 private:
  void closeWindow();

  UiTaskQueue& queue_;
  WindowFactories windows_;
  Shell shell_;
  TokenManagerWindow* window_ = nullptr;  // FLTK thread only
  int workAreaWidth_ = 0;
  int workAreaHeight_ = 0;
  ConfirmPrompt* pendingPrompt_ = nullptr;
  std::string pendingPromptSerial_;
  std::vector<std::string> connectedSerials_;
  std::mutex serialsLock_;
};
