#pragma once
// Choosing a certificate file to import and, for a PFX file, typing its password.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manager/ui/FLDialog.h"

class Fl_Button;

namespace manager::ui {

class FLHoverButton;
class FLInputWithPlaceholder;
class FLSecretInputWithPlaceholder;
struct RevealButton;

// A PFX (PKCS #12) file by its name: lower-cased, ending in ".pfx" or ".p12".
bool isPfxFileName(const std::string& path);

class ImportDialog : public FLDialog {
 public:
  ImportDialog(float sx, float sy);
  ~ImportDialog() override;
  void hide() override;
  // Browse's work once a file is chosen.
  void chooseFile(const std::string& path);
  void checkPassword();

  const std::string& filePath() const { return filePath_; }
  const std::string& password() const { return password_; }
  FLInputWithPlaceholder* fileField = nullptr;
  FLSecretInputWithPlaceholder* passwordField = nullptr;
  Fl_Button* browseButton = nullptr;
  FLHoverButton* importButton = nullptr;
  std::unique_ptr<RevealButton> reveal;
  // The file chooser; tests put their own.
  std::function<std::optional<std::string>()> askForFile;

 private:
  void browse();
  void setImport(bool on);
  // The password field and its eye, active only for a PFX file.
  void setPasswordAsked(bool asked);
  void accept();
  std::string filePath_, password_;
};

}  // namespace manager::ui
