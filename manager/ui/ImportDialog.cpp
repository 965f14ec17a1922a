/*
 * Builds the import dialog: a read-only file field with Browse set inside it, a password field
 * with its eye, then Cancel and Import. Browse runs askForFile and passes the path to chooseFile,
 * which asks for a password only for a PFX file and otherwise turns Import on at once. For a PFX
 * file, each keystroke runs checkPassword, which keeps Import on only while the field holds text.
 * accept copies the path and password out before hide wipes the field, and the destructor wipes
 * the kept password.
 */
#include "manager/ui/ImportDialog.h"

#include <FL/Fl_Button.H>

#include <algorithm>
#include <cctype>

#include "common/SecureBuffer.h"
#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FileDialogs.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/RevealButton.h"

namespace manager::ui {

// Compares a lower-cased copy, so "CERT.P12" and "a.Pfx" both count; a name of only ".pfx" counts
// too.
bool isPfxFileName(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto endsWith = [&](const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0;
  };
  return endsWith(".pfx") || endsWith(".p12");
}

ImportDialog::ImportDialog(float sx, float sy)
    : FLDialog(px(500, sx), px(480, sy), sx, sy, "import_dialog.png", "ImportDialog") {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  // The 370-wide field is centred; at scale 1 in the 500-wide dialog, x is (500 - 370) / 2 = 65.
  int x = (W - px(370, sx)) / 2, fieldW = px(370, sx), fieldH = px(40, sy);
  fileField = makeInput(x, px(200, sy), fieldW, fieldH, nullptr, scaledFont(13, sy), 1.0f);
  fileField->readonly(1);
  // Nothing can be typed there: the keyboard goes to Browse, which chooses the file.
  fileField->visible_focus(0);
  int browseW = px(65, sx), browseH = px(28, sy);
  // Browse sits inside the field's right end, with the same margin above and to the right; at
  // scale 1 the margin is (40 - 28) / 2 = 6, so Browse starts at x + 370 - 6 - 65 = x + 299.
  browseButton = new Fl_Button(x + fieldW - (fieldH - browseH) / 2 - browseW, px(200, sy) + (fieldH - browseH) / 2,
                               browseW, browseH, "Browse");
  browseButton->box(kRoundedBox);
  browseButton->down_box(kRoundedBox);
  browseButton->color(0x228B5700);
  browseButton->selection_color(0x1C784B00);
  browseButton->labelfont(FL_HELVETICA_BOLD);
  browseButton->labelsize(scaledFont(12, sy));
  browseButton->labelcolor(FL_WHITE);
  browseButton->visible_focus(0);
  browseButton->callback([](Fl_Widget*, void* d) { static_cast<ImportDialog*>(d)->browse(); }, this);
  passwordField =
      makeSecretInput(x, px(260, sy), fieldW, fieldH, "Enter Certificate Password", scaledFont(13, sy), sx);
  reveal = attachRevealButton(passwordField, x, px(260, sy), fieldW, fieldH, sx, sy);
  // The field stays inactive until a PFX file is chosen.
  setPasswordAsked(false);
  // With FL_WHEN_CHANGED the callback runs on every edit, including the one that empties the
  // field.
  passwordField->when(FL_WHEN_CHANGED);
  passwordField->callback([](Fl_Widget*, void* d) { static_cast<ImportDialog*>(d)->checkPassword(); }, this);
  ChoiceRow row = choiceRow(w(), sx, sy);
  makeCancelButton(row.firstX, px(335, sy), row.w, row.h, this, "cancel.png");
  importButton = new FLHoverButton(row.secondX, px(335, sy), row.w, row.h, "import_disabled.png");
  // No file is chosen yet, so Import cannot act.
  importButton->deactivate();
  setDefaultButton(importButton);
  importButton->callback([](Fl_Widget*, void* d) { static_cast<ImportDialog*>(d)->accept(); }, this);
  end();
  askForFile = [] { return chooseFileToOpen("Select PFX File", kCertificateFilter); };
}

ImportDialog::~ImportDialog() { secure::wipe(password_); }

void ImportDialog::setImport(bool on) {
  if (on) {
    importButton->setImages("import.png");
    importButton->highlighted = true;
    importButton->ringScale = scaleX();
    importButton->activate();
  } else {
    importButton->deactivate();
    importButton->setImages("import_disabled.png");
  }
}

void ImportDialog::browse() {
  if (!askForFile) return;
  // Taken before the chooser opens, so that it records the control and window that had the
  // keyboard.
  KeyboardReturn back;
  std::optional<std::string> path = askForFile();
  if (path) chooseFile(*path);
  // Back on Browse, or on what the user does next: the password of a PFX, else Import.
  if (!back.giveBack() || !path) return;
  if (passwordField->active()) passwordField->take_focus();
  else if (importButton->active()) importButton->take_focus();
}

void ImportDialog::chooseFile(const std::string& path) {
  fileField->value(path.c_str());
  // The old password is wiped on every new choice, so the next PFX file never inherits it.
  wipeInput(passwordField);
  bool pfx = isPfxFileName(path);
  setPasswordAsked(pfx);
  // A PFX file keeps Import off until checkPassword sees a password; any other file can be
  // imported at once.
  setImport(!pfx);
  redraw();
}

void ImportDialog::setPasswordAsked(bool asked) {
  // The eye acts on the field only: while the field is inactive it is too, and takes no focus.
  Fl_Widget* parts[] = {passwordField, reveal->button};
  for (Fl_Widget* part : parts) {
    if (asked) part->activate();
    else part->deactivate();
  }
}

void ImportDialog::checkPassword() {
  // A PFX cannot be read without its password: Import acts only while one is typed.
  setImport(passwordField->size() > 0);
}

void ImportDialog::accept() {
  // The field's size gives the length, so every byte typed is kept, not just those up to a first
  // zero byte.
  password_.assign(passwordField->value(), static_cast<size_t>(passwordField->size()));
  filePath_ = fileField->value();
  setResult(1);
  hide();
}

void ImportDialog::hide() {
  // Every close goes through here, whether by Import or not, so the typed password never stays in
  // the field.
  wipeInput(passwordField);
  FLDialog::hide();
}

}  // namespace manager::ui
