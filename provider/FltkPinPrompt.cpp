/*
 * Shows the PIN dialog and message boxes with FLTK, but only after a display connection exists.
 * askPin builds a modal PinDialog whose Login button is enabled only while the field's length lies
 * between kMinDialogPin and kMaxDialogPin. run pumps FLTK events until a button callback or the
 * window's own callback sets done. It copies the text out only when Login was pressed, then
 * overwrites the field's contents with spaces. showMessage shows a plain message box with the
 * given caption.
 */
#include "provider/FltkPinPrompt.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <string.h>

#include <memory>

#include "common/Logging.h"

namespace provider {
namespace {

// FLTK ends the process when it cannot reach a display, so the display is opened here first and
// handed to FLTK only when it exists.
bool haveDisplay() {
  // An FLTK display connection already exists, so a second one is not opened.
  if (fl_display) return true;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  fl_open_display(display);
  return true;
}

// The dialog's layout follows its resource in dialog units (about 1.5 x 1.625 pixels each).
int dx(int units) { return units * 3 / 2; }
// Integer arithmetic truncates: the window's 200 x 78 units become 300 x 126 pixels (78 * 13 / 8 =
// 126.75).
int dy(int units) { return units * 13 / 8; }

struct PinDialog {
  std::unique_ptr<Fl_Window> window;
  Fl_Secret_Input* field = nullptr;
  Fl_Button* login = nullptr;
  bool accepted = false;
  bool done = false;

  PinDialog() {
    window = std::make_unique<Fl_Window>(dx(200), dy(78), "Verify User Pin");
    new Fl_Box(dx(12), dy(6), dx(163), dy(13), "Please enter user pin to verify,");
    window->child(0)->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    auto* label = new Fl_Box(dx(12), dy(30), dx(42), dy(12), "User Pin :");
    label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    field = new Fl_Secret_Input(dx(65), dy(27), dx(111), dy(14));
    field->maximum_size(kDialogFieldCapacity);
    // The callback runs on every edit, so Login follows the length as the user types.
    field->when(FL_WHEN_CHANGED);
    field->callback(onFieldChanged, this);
    login = new Fl_Button(dx(64), dy(50), dx(50), dy(14), "Login");
    login->callback(onLogin, this);
    // Login starts disabled because an empty field is below the minimum length.
    login->deactivate();
    auto* cancel = new Fl_Button(dx(127), dy(50), dx(50), dy(14), "Cancel");
    cancel->callback(onCancel, this);
    window->end();
    window->set_modal();
    // Esc and the close box both reach the window's callback: a cancel.
    window->callback(onCancel, this);
    window->position((Fl::w() - window->w()) / 2, (Fl::h() - window->h()) / 2);
  }

  static void onFieldChanged(Fl_Widget*, void* self) {
    auto* dialog = static_cast<PinDialog*>(self);
    size_t length = static_cast<size_t>(dialog->field->size());
    // With the limits 4 and 63, three characters keep Login disabled, four enable it, and 64
    // disable it again, even though the field accepts up to 255.
    if (length >= kMinDialogPin && length <= kMaxDialogPin) {
      dialog->login->activate();
    } else {
      dialog->login->deactivate();
    }
  }
  static void onLogin(Fl_Widget*, void* self) {
    auto* dialog = static_cast<PinDialog*>(self);
    dialog->accepted = true;
    dialog->done = true;
  }
  static void onCancel(Fl_Widget*, void* self) { static_cast<PinDialog*>(self)->done = true; }

  // The loop wakes every 0.1 s to check done. It also ends when the window is no longer shown.
  PinText run() {
    window->show();
    Fl::focus(field);
    while (!done && window->shown()) Fl::wait(0.1);
    window->hide();
    Fl::flush();
    PinText pin;
    // A cancel, Esc or the close box leaves accepted false, so an empty PinText comes back.
    if (accepted) pin = PinText(std::string(field->value(), static_cast<size_t>(field->size())));
    // The field's own buffer held the PIN too.
    if (field->size() > 0) {
      // The blank has the same length as the entered text.
      std::string blank(static_cast<size_t>(field->size()), ' ');
      field->value(blank.c_str());
    }
    return pin;
  }
};

}  // namespace

PinText FltkPinPrompt::askPin() {
  logDebug("Password dialog show window");
  logDebug("Password dialog show window before");
  // With no display, askPin returns before any FLTK window is built.
  if (!haveDisplay()) {
    logError("Password dialog creation failed : no display");
    logDebug("Password dialog show window after");
    return PinText();
  }
  PinDialog dialog;
  PinText pin = dialog.run();
  logDebug("Password dialog show window after");
  return pin;
}

void FltkPinPrompt::showMessage(const std::string& text, const std::string& caption) {
  if (!haveDisplay()) {
    logError("Message box without a display: " + text);
    return;
  }
  // The caption is set as the title of the message box shown next.
  fl_message_title(caption.c_str());
  fl_message("%s", text.c_str());
}

}  // namespace provider
