#pragma once
// The dialogs that collect passwords: the change of a password (old, new, repeated) and the
// single password that confirms a sensitive operation. They check as the user types and only
// collect; the caller acts. The collected strings are overwritten when the dialog is destroyed,
// the fields when it closes.
#include <memory>
#include <string>

#include "manager/ui/FLDialog.h"

class Fl_Box;

namespace manager::ui {

class FLHoverButton;
class FLSecretInputWithPlaceholder;
struct RevealButton;

class ChangePasswordDialog : public FLDialog {
 public:
  ChangePasswordDialog(float sx, float sy);
  ~ChangePasswordDialog() override;
  void setOldPassword(const std::string& password);
  void hide() override;
  // The rule run after every change of the new or the confirmation field.
  void check();

  const std::string& oldPassword() const { return oldPassword_; }
  const std::string& newPassword() const { return newPassword_; }
  FLSecretInputWithPlaceholder* oldField = nullptr;
  FLSecretInputWithPlaceholder* newField = nullptr;
  FLSecretInputWithPlaceholder* confirmField = nullptr;
  Fl_Box* errorLabel = nullptr;
  FLHoverButton* continueButton = nullptr;
  std::unique_ptr<RevealButton> reveals[3];

 private:
  void setContinue(bool on);
  void accept();
  std::string oldPassword_, newPassword_;
  std::string error_;
};

class VerificationDialog : public FLDialog {
 public:
  VerificationDialog(float sx, float sy, const std::string& backgroundName);
  ~VerificationDialog() override;
  void hide() override;
  void check();

  const std::string& password() const { return password_; }
  FLSecretInputWithPlaceholder* passwordField = nullptr;
  FLHoverButton* continueButton = nullptr;
  std::unique_ptr<RevealButton> reveal;

 private:
  void accept();
  std::string password_;
};

}  // namespace manager::ui
