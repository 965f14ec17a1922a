#pragma once
// The message box in three moods and the two yes/no questions.
#include <memory>
#include <string>

#include "manager/WindowPorts.h"
#include "manager/ui/FLDialog.h"

class Fl_Box;

namespace manager::ui {

class FLHoverButton;

class VelqorMessageBox : public FLDialog {
 public:
  enum class Mood { success, info, error };
  VelqorMessageBox(Mood mood, const std::string& message);
  static void showSuccess(const std::string& message);
  static void showInfo(const std::string& message);
  static void showError(const std::string& message);
  static const char* backgroundFor(Mood mood);

  Fl_Box* messageLabel = nullptr;
  FLHoverButton* okButton = nullptr;

 private:
  static void run(Mood mood, const std::string& message);
  std::string message_;
};

// A question whose Yes destroys something (initialise, zeroize, delete a certificate, a key pair or
// fingerprints): it opens with Cancel focused and Enter answers it unless Yes has the focus.
class ConfirmationDialog : public FLDialog {
 public:
  ConfirmationDialog(float sx, float sy, const std::string& backgroundName);
  FLHoverButton* yesButton = nullptr;
  FLHoverButton* cancelButton = nullptr;
};

// A question with a text title; Yes is its default button, drawn as the default (green, in the ring).
class CustomConfirmDialog : public FLDialog {
 public:
  CustomConfirmDialog(float sx, float sy, const std::string& title, const std::string& message);
  // For a question whose Yes destroys something: Cancel becomes the default button and the one drawn
  // as the default (in the ring), and Yes is drawn plain, as Cancel was, so that neither Enter nor a
  // glance takes Yes for the answer expected.
  void makeCancelTheDefault();
  FLHoverButton* yesButton = nullptr;
  FLHoverButton* cancelButton = nullptr;
  Fl_Box* titleLabel = nullptr;
  Fl_Box* messageLabel = nullptr;

 private:
  std::string titleText_;
  std::string messageText_;
};

// The shell's factory for its "Password Change Required" question, drawn as a CustomConfirmDialog.
std::unique_ptr<ConfirmPrompt> makeCustomConfirmPrompt(double scaleX, double scaleY, const std::string& title,
                                                       const std::string& message);

}  // namespace manager::ui
