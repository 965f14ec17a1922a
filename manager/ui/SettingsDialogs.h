#pragma once
// Switching single sign-on of a token, and the confirmation that switching it on asks for.
#include <functional>

#include "handler/VelqorDSCLibrary.h"
#include "manager/ui/FLDialog.h"

namespace manager::ui {

class FLHoverButton;
class FLImageButton;

class SSOConfirmDialog : public FLDialog {
 public:
  SSOConfirmDialog(float sx, float sy);
  void toggleCheckbox();
  bool checked() const { return checked_; }
  FLImageButton* checkbox = nullptr;
  FLHoverButton* confirmButton = nullptr;
  FLHoverButton* cancelButton = nullptr;

 private:
  bool checked_ = false;
};

class SettingsDialog : public FLDialog {
 public:
  SettingsDialog(float sx, float sy, const TokenInfo& info);
  void pressToggle();
  void close();
  int state() const { return state_; }
  FLImageButton* toggle = nullptr;
  FLHoverButton* closeButton = nullptr;
  // Asks for the confirmation (an SSOConfirmDialog); tests put their own.
  std::function<int()> askConfirmation;

 private:
  void showState();
  int state_;
};

}  // namespace manager::ui
