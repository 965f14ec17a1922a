/*
 * Lays out the two password dialogs and checks them as the user types. A field change calls check,
 * which turns Continue on only while its rule holds. Continue calls accept, which copies the field
 * text into member strings, sets result 1 and hides. The overridden hide wipes the fields, so
 * afterwards the texts exist only in the collected strings, which the destructors wipe. Callers
 * read oldPassword, newPassword or password after showModal returns.
 */
#include "manager/ui/PasswordDialogs.h"

#include <FL/Fl_Box.H>

#include <cstring>

#include "common/SecureBuffer.h"
#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/RevealButton.h"

namespace manager::ui {
namespace {

constexpr Fl_Color kTextColour = 0x1F293700;

// Switching on also highlights the button and sizes its ring. Switching off only changes its state
// and image, leaving highlighted as it was.
void switchButton(FLHoverButton* button, bool on, const char* onImage, const char* offImage, float ringScale) {
  if (on) {
    button->activate();
    button->highlighted = true;
    button->ringScale = ringScale;
    button->setImages(onImage);
  } else {
    button->deactivate();
    button->setImages(offImage);
  }
}

// Cancel and a disabled Continue side by side, centred at row y; gives Continue.
FLHoverButton* addCancelAndContinue(FLDialog* dialog, int y) {
  ChoiceRow row = choiceRow(dialog->w(), dialog->scaleX(), dialog->scaleY());
  makeCancelButton(row.firstX, y, row.w, row.h, dialog, "cancel.png");
  auto* continueButton = new FLHoverButton(row.secondX, y, row.w, row.h, "continue_disabled.png");
  // Continue is the default button from the start; the constructors deactivate it until check
  // turns it on.
  dialog->setDefaultButton(continueButton);
  return continueButton;
}

}  // namespace

ChangePasswordDialog::ChangePasswordDialog(float sx, float sy)
    : FLDialog(px(500, sx), px(530, sy), sx, sy, "change_password_dialog.png", "ChangePasswordDialog") {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  // The fields are centred: a 500-pixel dialog with 330-pixel fields gives x = 85.
  int x = (W - px(330, sx)) / 2, fieldW = px(330, sx), fieldH = px(40, sy);
  const char* placeholders[3] = {"Enter Your Old Password", "Enter Your New Password", "Confirm Your New Password"};
  FLSecretInputWithPlaceholder** fields[3] = {&oldField, &newField, &confirmField};
  for (int i = 0; i < 3; ++i) {
    // The rows step 60 design pixels from 180: 180, 240, 300.
    int y = px(180 + 60 * i, sy);
    *fields[i] = makeSecretInput(x, y, fieldW, fieldH, placeholders[i], scaledFont(13, sy), sx);
    reveals[i] = attachRevealButton(*fields[i], x, y, fieldW, fieldH, sx, sy);
  }
  errorLabel = new Fl_Box(x, px(350, sy), fieldW, px(20, sy));
  errorLabel->box(FL_NO_BOX);
  errorLabel->labelfont(FL_HELVETICA_BOLD);
  errorLabel->labelsize(scaledFont(13, sy));
  errorLabel->labelcolor(FL_RED);
  errorLabel->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE);
  continueButton = addCancelAndContinue(this, px(380, sy));
  continueButton->deactivate();
  continueButton->callback([](Fl_Widget*, void* d) { static_cast<ChangePasswordDialog*>(d)->accept(); }, this);
  auto onChange = [](Fl_Widget*, void* d) { static_cast<ChangePasswordDialog*>(d)->check(); };
  // Only these two fields run check. Typing in the old field alone does not re-check until one of
  // them changes.
  for (auto* field : {newField, confirmField}) {
    field->when(FL_WHEN_CHANGED);
    field->callback(onChange, this);
  }
  end();
}

ChangePasswordDialog::~ChangePasswordDialog() {
  secure::wipe(oldPassword_);
  secure::wipe(newPassword_);
}

void ChangePasswordDialog::setOldPassword(const std::string& password) {
  // Setting the value this way runs no change callback, and the field then becomes read-only.
  oldField->value(password.c_str());
  oldField->readonly(1);
}

void ChangePasswordDialog::setContinue(bool on) {
  switchButton(continueButton, on, "continue.png", "continue_disabled.png", scaleX());
}

void ChangePasswordDialog::check() {
  newField->textcolor(kTextColour);
  confirmField->textcolor(kTextColour);
  error_.clear();
  const char* oldText = oldField->value();
  const char* newText = newField->value();
  const char* confirmText = confirmField->value();
  // Nothing is judged until the confirmation has more than 3 characters. Until then Continue stays
  // off and no error shows.
  if (confirmField->size() > 3) {
    // Sizes are compared first, so memcmp only runs over two texts of the same length.
    if (newField->size() != confirmField->size() || std::memcmp(newText, confirmText, newField->size()) != 0) {
      newField->textcolor(FL_RED);
      confirmField->textcolor(FL_RED);
      error_ = "Passwords Does Not Match";
      setContinue(false);
    } else if (oldField->size() > 0 &&
               (oldField->size() != newField->size() || std::memcmp(oldText, newText, newField->size()) != 0)) {
      setContinue(true);
    } else {
      newField->textcolor(FL_RED);
      oldField->textcolor(FL_RED);
      error_ = "Old & New Password Must Be Different";
      setContinue(false);
    }
  } else {
    setContinue(false);
  }
  // FLTK keeps the label pointer, not a copy, so it points into the member error_, which outlives
  // this call.
  errorLabel->label(error_.c_str());
  errorLabel->redraw();
  redraw();
}

void ChangePasswordDialog::accept() {
  // Copying with the explicit size takes the field's full text length.
  oldPassword_.assign(oldField->value(), static_cast<size_t>(oldField->size()));
  newPassword_.assign(newField->value(), static_cast<size_t>(newField->size()));
  setResult(1);
  hide();
}

void ChangePasswordDialog::hide() {
  // Every close through hide wipes all three fields before the window goes away.
  for (auto* field : {oldField, newField, confirmField}) wipeInput(field);
  FLDialog::hide();
}

VerificationDialog::VerificationDialog(float sx, float sy, const std::string& backgroundName)
    : FLDialog(px(450, sx), px(325, sy), sx, sy, backgroundName, "VerificationDialog") {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  int x = (W - px(300, sx)) / 2, y = px(160, sy), fieldW = px(300, sx), fieldH = px(40, sy);
  passwordField = makeSecretInput(x, y, fieldW, fieldH, "Enter Your Password", scaledFont(13, sy), sx);
  reveal = attachRevealButton(passwordField, x, y, fieldW, fieldH, sx, sy);
  passwordField->when(FL_WHEN_CHANGED);
  passwordField->callback([](Fl_Widget*, void* d) { static_cast<VerificationDialog*>(d)->check(); }, this);
  continueButton = addCancelAndContinue(this, px(220, sy));
  continueButton->deactivate();
  continueButton->callback([](Fl_Widget*, void* d) { static_cast<VerificationDialog*>(d)->accept(); }, this);
  end();
}

VerificationDialog::~VerificationDialog() { secure::wipe(password_); }

void VerificationDialog::check() {
  // At least 4 characters are needed: 3 typed keep Continue off, and the fourth turns it on.
  switchButton(continueButton, passwordField->size() >= 4, "continue.png", "continue_disabled.png", scaleX());
}

void VerificationDialog::accept() {
  password_.assign(passwordField->value(), static_cast<size_t>(passwordField->size()));
  setResult(1);
  hide();
}

void VerificationDialog::hide() {
  wipeInput(passwordField);
  FLDialog::hide();
}

}  // namespace manager::ui
