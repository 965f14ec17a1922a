/*
 * Answers modal FLTK dialogs from a repeating FLTK timeout. The constructor arms it and the
 * destructor removes it, so an answerer works only while it lives and the FLTK loop runs. On every
 * tick, answer looks at the current modal window, picks the button the test's settings call for,
 * records a note, calls whileOpen and then runs that button's callback.
 */
#include "tests/manager/services/DialogAnswerer.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>

#include <chrono>

#include "manager/CertificateViewerDialog.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImportDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/UpdateCheckDialog.h"
#include "tests/manager/harness/FltkPump.h"

namespace manager_tests {

namespace {
constexpr double kPollSeconds = 0.05;
}

// A timeout fires only while FLTK handles events, such as inside pumpUntil or a dialog's own modal
// loop.
DialogAnswerer::DialogAnswerer() { Fl::add_timeout(kPollSeconds, poll, this); }
// Must run before the object is gone; otherwise poll would later be called with a dangling
// pointer.
DialogAnswerer::~DialogAnswerer() { Fl::remove_timeout(poll, this); }

void DialogAnswerer::poll(void* self) {
  auto* answerer = static_cast<DialogAnswerer*>(self);
  answerer->answer();
  // Re-arms from this call's scheduled time, so the ticks keep a steady 50 ms spacing.
  Fl::repeat_timeout(kPollSeconds, poll, self);
}

void DialogAnswerer::answer() {
  Fl_Window* modal = Fl::modal();
  // A modal that is not yet shown and visible is left for a later tick, so its widgets are fully
  // set up before they are pressed.
  if (!modal || !modal->shown() || !modal->visible()) return;
  std::string note;
  Fl_Widget* press = nullptr;
  if (auto* box = dynamic_cast<manager::ui::VelqorMessageBox*>(modal)) {
    note = "message";
    press = box->okButton;
  } else if (auto* update = dynamic_cast<manager::ui::UpdateCheckDialog*>(modal)) {
    // A missing Yes button is how the no-update form is told apart from the offer.
    if (update->yesButton) {
      note = "update available";
      press = answerYes ? static_cast<Fl_Widget*>(update->yesButton) : update->cancelButton;
    } else {
      note = "update none";
      press = update->cancelButton;
    }
  } else if (auto* confirm = dynamic_cast<manager::ui::CustomConfirmDialog*>(modal)) {
    // A missing title or label becomes an empty string, so the note and the question list stay in
    // step.
    note = std::string("confirm ") + (confirm->titleLabel && confirm->titleLabel->label() ? confirm->titleLabel->label() : "");
    questions.push_back(confirm->messageLabel && confirm->messageLabel->label() ? confirm->messageLabel->label() : "");
    press = answerYes ? static_cast<Fl_Widget*>(confirm->yesButton) : confirm->cancelButton;
  } else if (auto* viewer = dynamic_cast<manager::CertificateViewerDialog*>(modal)) {
    note = std::string("viewer ") + (viewer->label() ? viewer->label() : "");
    press = viewer->closeButton;
  } else if (auto* import = dynamic_cast<manager::ui::ImportDialog*>(modal)) {
    note = "import";
    import->chooseFile(importFile);
    if (!importPassword.empty()) {
      import->passwordField->value(importPassword.c_str());
      import->checkPassword();
    }
    press = import->importButton;
  } else {
    // Unknown modals are neither noted nor answered; the next tick looks again.
    return;
  }
  // The note is recorded before whileOpen and before the press, so a callback sees `seen` already
  // including this dialog.
  seen.push_back(note);
  if (whileOpen) whileOpen(note);
  // The callback runs directly, with no synthetic pointer event, and closing the dialog is left to
  // that callback.
  if (press) press->do_callback();
}

bool pumpUntil(const std::function<bool()>& done, double seconds) {
  return gui_harness::pumpUntil(done, seconds);
}

}  // namespace manager_tests
