/*
 * Builds the message box and the two yes/no dialogs on FLDialog, placing every widget in design
 * pixels scaled by the factors given. VelqorMessageBox::run builds a box on the stack, traces its
 * title and text, and blocks in showModal, so each show call returns only once the box has closed.
 * The two question dialogs only lay themselves out; callers read their result. CustomConfirmPrompt
 * puts a CustomConfirmDialog behind the ConfirmPrompt interface for the shell.
 */
#include "manager/ui/MessageDialogs.h"

#include <FL/Fl_Box.H>

#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::ui {

// Error, and any mood not matched above, falls through to the error background after the switch.
const char* VelqorMessageBox::backgroundFor(Mood mood) {
  switch (mood) {
    case Mood::success:
      return "message_success.png";
    case Mood::info:
      return "message_info.png";
    case Mood::error:
      break;
  }
  return "message_error.png";
}

VelqorMessageBox::VelqorMessageBox(Mood mood, const std::string& message)
    : FLDialog(px(480, uiScale()), px(340, uiScale()), uiScale(), uiScale(), backgroundFor(mood), "VelqorMessageBox"),
      message_(message) {
  if (isWindows8OrLater()) setInset(0);
  float s = uiScale();
  int W = w();
  messageLabel = makeLabel(px(60, s), px(130, s), W - px(120, s), px(80, s), message_, scaledFont(21, s),
                           FL_HELVETICA_BOLD, FL_ALIGN_CENTER);
  int buttonW = px(kChoiceButtonW, s);
  okButton = makeAcceptButton((W - buttonW) / 2, px(220, s), buttonW, px(kChoiceButtonH, s), this, "ok.png");
  end();
}

void VelqorMessageBox::run(Mood mood, const std::string& message) {
  VelqorMessageBox box(mood, message);
  // Traced before showModal, which does not return until the box is closed.
  platform::ui_trace::message(box.title(), message);
  box.showModal();
}

void VelqorMessageBox::showSuccess(const std::string& message) { run(Mood::success, message); }
void VelqorMessageBox::showInfo(const std::string& message) { run(Mood::info, message); }
void VelqorMessageBox::showError(const std::string& message) { run(Mood::error, message); }

ConfirmationDialog::ConfirmationDialog(float sx, float sy, const std::string& backgroundName)
    : FLDialog(px(450, sx), px(325, sy), sx, sy, backgroundName, "ConfirmationDialog") {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  ChoiceRow row = choiceRow(W, sx, sy);
  cancelButton = makeCancelButton(row.firstX, px(230, sy), row.w, row.h, this, "cancel.png");
  yesButton = makeAcceptButton(row.secondX, px(230, sy), row.w, row.h, this, "yes.png");
  // Every such question's Yes destroys something that cannot be had back (the token's contents, a
  // certificate, a key pair, fingerprints): a stray Enter, or one meant for the dialog before,
  // answers No. Tab or a click reaches Yes.
  setDefaultButton(cancelButton);
  end();
}

CustomConfirmDialog::CustomConfirmDialog(float sx, float sy, const std::string& title, const std::string& message)
    : FLDialog(px(400, sx), px(280, sy), sx, sy, "custom_confirmation_dialog.png", "CustomConfirmDialog"),
      titleText_(title), messageText_(message) {
  if (isWindows8OrLater()) setInset(0);
  // Traces then name the question by its own title rather than by the class name given to
  // FLDialog.
  setTraceTitle(title);
  int W = w();
  titleLabel = makeLabel(px(20, sx), px(5, sy), W - px(40, sx), px(40, sy), titleText_, scaledFont(20, sy),
                         FL_HELVETICA_BOLD, FL_ALIGN_LEFT);
  messageLabel = makeLabel(px(20, sx), px(65, sy), W - px(40, sx), px(100, sy), messageText_,
                           scaledFont(18, sy), FL_HELVETICA, FL_ALIGN_LEFT);
  ChoiceRow row = choiceRow(W, sx, sy, 12);
  cancelButton = makeCancelButton(row.firstX, px(205, sy), row.w, row.h, this, "cancel.png");
  yesButton = makeAcceptButton(row.secondX, px(205, sy), row.w, row.h, this, "yes_green.png");
  end();
}

void CustomConfirmDialog::makeCancelTheDefault() {
  // Yes loses its highlight and green image first. Cancel takes the highlight, with its ring sized
  // by the dialog's x scale, and then becomes the default, so Enter answers Cancel.
  yesButton->highlighted = false;
  yesButton->setImages("yes_plain.png");
  cancelButton->highlighted = true;
  cancelButton->ringScale = scaleX();
  setDefaultButton(cancelButton);
}

namespace {

class CustomConfirmPrompt : public ConfirmPrompt {
 public:
  CustomConfirmPrompt(double sx, double sy, const std::string& title, const std::string& message)
      : dialog_(static_cast<float>(sx), static_cast<float>(sy), title, message), title_(title), message_(message) {}
  int showModal() override {
    platform::ui_trace::message(title_, message_);
    return dialog_.showModal();
  }
  void setResult(int result) override { dialog_.setResult(result); }
  void hide() override { dialog_.hide(); }
  // Showing an FLTK window that is already shown brings it to the front.
  void raise() override { dialog_.show(); }

 private:
  CustomConfirmDialog dialog_;
  std::string title_, message_;
};

}  // namespace

std::unique_ptr<ConfirmPrompt> makeCustomConfirmPrompt(double scaleX, double scaleY, const std::string& title,
                                                       const std::string& message) {
  // The caller owns the prompt and decides when to show it.
  return std::make_unique<CustomConfirmPrompt>(scaleX, scaleY, title, message);
}

}  // namespace manager::ui
