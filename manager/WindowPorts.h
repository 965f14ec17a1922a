#pragma once
// The two windows the application object opens, reached through small interfaces so that the
// shell does not depend on how they are drawn: the token-manager window and the "Password Change
// Required" question. Every call is made on the FLTK thread.
#include <functional>
#include <memory>
#include <string>

class TokenManagerWindow {
 public:
  virtual ~TokenManagerWindow() = default;
  virtual void deviceConnected(const std::string& serial) = 0;
  virtual void deviceRemoved(const std::string& serial) = 0;
  virtual void show() = 0;  // shows or raises
  virtual bool shown() const = 0;
  // Called when the user closes the window.
  virtual void setCloseCallback(std::function<void()> callback) = 0;
  // Ends the window: it is deleted once the current FLTK callback has returned.
  virtual void dispose() = 0;
};

class ConfirmPrompt {
 public:
  virtual ~ConfirmPrompt() = default;
  // Runs the question modally; 1 for Yes, 0 otherwise.
  virtual int showModal() = 0;
  virtual void setResult(int result) = 0;
  virtual void hide() = 0;  // ends the modal loop
  virtual void raise() = 0;
};

struct WindowFactories {
  std::function<TokenManagerWindow*()> tokenManager;
  std::function<std::unique_ptr<ConfirmPrompt>(double scaleX, double scaleY, const std::string& title,
                                               const std::string& message)>
      confirm;
};
