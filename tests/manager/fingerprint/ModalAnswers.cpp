/*
 * Answers dialogs from a timer, which keeps firing inside nested modal loops. The constructor
 * starts the timer and the destructor removes it; each tick, every 0.02 s, handles at most one
 * shown window. Message boxes have their text recorded and are closed with OK. Confirmation and
 * password dialogs are counted and matched by window class against the front of the scripted
 * queue, then answered from it.
 */
#include "tests/manager/fingerprint/ModalAnswers.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>

#include <cstring>

#include "manager/ui/HoverButtons.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PlaceholderInputs.h"

namespace fingerprint_tests {
namespace {

constexpr double kTick = 0.02;

// Hidden windows can still be in FLTK's list, so they are skipped.
bool isClass(Fl_Window* window, const char* name) {
  return window->shown() && window->xclass() && std::strcmp(window->xclass(), name) == 0;
}

}  // namespace

ModalAnswers::ModalAnswers() { Fl::add_timeout(kTick, tick, this); }

ModalAnswers::~ModalAnswers() { Fl::remove_timeout(tick, this); }

void ModalAnswers::yes() { script_.push_back({"ConfirmationDialog", true, ""}); }
void ModalAnswers::no() { script_.push_back({"ConfirmationDialog", false, ""}); }
void ModalAnswers::password(const std::string& text) { script_.push_back({"VerificationDialog", true, text}); }

void ModalAnswers::tick(void* self) {
  static_cast<ModalAnswers*>(self)->answerShownWindows();
  // Returning after one answer is safe because the next tick picks up any window still waiting.
  Fl::repeat_timeout(kTick, tick, self);
}

void ModalAnswers::answerShownWindows() {
  using namespace manager::ui;
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
    if (isClass(window, "VelqorMessageBox")) {
      auto* box = dynamic_cast<VelqorMessageBox*>(window);
      messages_.push_back(box->messageLabel->label() ? box->messageLabel->label() : "");
      box->okButton->do_callback();
      return;  // the window list changed
    }
    bool confirmation = isClass(window, "ConfirmationDialog");
    bool verification = isClass(window, "VerificationDialog");
    if (!confirmation && !verification) continue;
    ++asked_;
    std::string windowClass = window->xclass();
    // If the script holds a password answer but a confirmation appears, the confirmation is
    // cancelled and noted, and the password answer stays queued for later.
    if (script_.empty() || script_.front().windowClass != windowClass) {
      unexpected_.push_back(windowClass);
      if (confirmation) dynamic_cast<ConfirmationDialog*>(window)->cancelButton->do_callback();
      if (verification) {
        auto* dialog = dynamic_cast<VerificationDialog*>(window);
        // The password dialog is closed with result 0 directly, not through one of its buttons.
        dialog->setResult(0);
        dialog->hide();
      }
      return;
    }
    Answer answer = script_.front();
    script_.pop_front();
    if (confirmation) {
      auto* dialog = dynamic_cast<ConfirmationDialog*>(window);
      (answer.accept ? dialog->yesButton : dialog->cancelButton)->do_callback();
    } else {
      auto* dialog = dynamic_cast<VerificationDialog*>(window);
      dialog->passwordField->value(answer.text.c_str());
      dialog->check();
      dialog->continueButton->do_callback();
    }
    return;
  }
}

}  // namespace fingerprint_tests
