#include "manager/window/TokenManagerPort.h"

#include <FL/Fl.H>

namespace manager::window {

namespace {

// Owns itself: dispose ends both the port and (once the current callback has returned) the window.
class TokenManagerPort : public TokenManagerWindow {
 public:
  explicit TokenManagerPort(const TokenManager::Dependencies& dependencies) : window_(new TokenManager(dependencies)) {
    window_->setOnClose([this] {
      std::function<void()> callback = onClose_;  // the callback may dispose of this port
      if (callback) callback();
      else dispose();
    });
  }
  void deviceConnected(const std::string& serial) override { window_->deviceConnected(serial); }
  void deviceRemoved(const std::string& serial) override { window_->deviceRemoved(serial); }
  void show() override { window_->show(); }
  bool shown() const override { return window_->shown() != 0; }
  void setCloseCallback(std::function<void()> callback) override { onClose_ = std::move(callback); }
  void dispose() override {
    window_->setOnClose(nullptr);
    window_->hide();
    Fl::delete_widget(window_);
    delete this;
  }

 private:
  ~TokenManagerPort() override = default;
  TokenManager* window_;
  std::function<void()> onClose_;
};

}  // namespace

std::function<TokenManagerWindow*()> tokenManagerFactory(TokenManager::Dependencies dependencies) {
  return [dependencies]() -> TokenManagerWindow* { return new TokenManagerPort(dependencies); };
}

}  // namespace manager::window
