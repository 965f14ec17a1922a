// Opens one of the token manager's dialogs with sample content, for the gallery test and for
// screenshots: `velqor_gallery <dialog>`. Exits with 10 + the dialog's result; the UI trace
// (VELQOR_UI_TRACE) records the windows and, for password dialogs, the collected lengths.
#include <FL/Fl.H>
#include <FL/x.H>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/ui/Drawing.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/ImportDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/ProcessingDialog.h"
#include "manager/ui/PrintDialog.h"
#include "manager/ui/SettingsDialogs.h"
#include "manager/ui/UpdateCheckDialog.h"
#include "manager/ui/ViewKeysDialog.h"
#include "platform/ui_trace/UiTrace.h"
#include "tests/manager/support/FixedFingerprints.h"

using namespace manager::ui;
namespace trace = platform::ui_trace;

namespace {

// Records the box's title and text in the UI trace before the modal loop starts, so the trace has
// the message even while the box is still open; the return value is the box's modal result.
int messageBox(VelqorMessageBox::Mood mood, const char* text) {
  VelqorMessageBox box(mood, text);
  trace::message(box.title(), text);
  return box.showModal();
}

// Shows a full-size sample window and then lays the processing overlay on it; the overlay closes
// itself after three seconds, so this case needs no input and always returns 0.
int processing() {
  FLDialog window(1000, 750, 1.0f, 1.0f, "background.png", "TokenManagerSample");
  window.end();
  window.position(100, 20);
  window.show();
  // Runs the event loop in 50 ms slices until the window is mapped; it also stops if no window is
  // left or the wait reports an error, so it cannot spin forever on a dead display.
  while (Fl::first_window() && Fl::wait(0.05) >= 0 && !window.visible()) {
  }
  // The window drawn on the server before the overlay takes a picture of it: a flush, and a round
  // trip so the server has done the drawing, rather than a pause.
  Fl::flush();
  XSync(fl_display, False);
  // The overlay is given the window as its parent and must outlive the timeout below, which holds
  // a raw pointer to it.
  ProcessingDialog overlay("Reading certificates, please wait...", &window);
  overlay.show();
  double until = 3.0;
  // The captureless lambda becomes a plain FLTK callback, and the overlay's address is its data
  // argument; hiding it ends the loop on the next line.
  Fl::add_timeout(until, [](void* w) { static_cast<ProcessingDialog*>(w)->hide(); }, &overlay);
  while (overlay.shown()) Fl::wait();
  // The result is fixed at 0, so the process exits with 10.
  window.hide();
  return 0;
}

// The table is built once, on the first call; main looks it up several times. Each entry builds
// its dialog on the stack, runs it modally and returns its result.
const std::map<std::string, std::function<int()>>& cases() {
  static const std::map<std::string, std::function<int()>> table = {
      {"message_success", [] { return messageBox(VelqorMessageBox::Mood::success, "Password changed successfully"); }},
      {"message_info", [] { return messageBox(VelqorMessageBox::Mood::info, "No certificate found on the token"); }},
      {"message_error",
       [] {
         return messageBox(VelqorMessageBox::Mood::error,
                           "Incorrect user password - Remaining password retry count(9)");
       }},
      {"confirmation",
       [] {
         ConfirmationDialog dialog(1.0f, 1.0f, "confirm_delete_certificate.png");
         return dialog.showModal();
       }},
      {"custom_confirm",
       [] {
         CustomConfirmDialog dialog(1.0f, 1.0f, "Password Change Required",
                                    "\nUser password not yet changed.\n\nKindly change the password by Clicking the "
                                    "Yes Button.");
         return dialog.showModal();
       }},
      {"change_password",
       [] {
         ChangePasswordDialog dialog(1.0f, 1.0f);
         // The passwords are read after the modal loop has ended, so the trace holds whatever the
         // dialog kept when it closed, whether it closed by OK or by cancel.
         int result = dialog.showModal();
         // `trace::secret` puts only the length in the trace, as in "<secret: 4 bytes>", never the
         // characters typed.
         trace::event("collected", "old=" + trace::secret(dialog.oldPassword()) +
                                       " new=" + trace::secret(dialog.newPassword()));
         return result;
       }},
      {"verification",
       [] {
         VerificationDialog dialog(1.0f, 1.0f, "verification.png");
         int result = dialog.showModal();
         trace::event("collected", "password=" + trace::secret(dialog.password()));
         return result;
       }},
      {"import",
       [] {
         ImportDialog dialog(1.0f, 1.0f);
         dialog.chooseFile("/home/user/Documents/signing.pfx");
         return dialog.showModal();
       }},
      {"settings",
       [] {
         // Value-initialisation zeroes every field, so single sign-on is the only setting shown as
         // on.
         TokenInfo info{};
         info.singleSignOnEnabled = 1;
         SettingsDialog dialog(1.0f, 1.0f, info);
         return dialog.showModal();
       }},
      {"sso_confirm",
       [] {
         SSOConfirmDialog dialog(1.0f, 1.0f);
         return dialog.showModal();
       }},
      {"update_available",
       [] {
         UpdateCheckDialog dialog("update_required.png", true, "1.4.2", "1.5.0", 1.0f, 1.0f);
         return dialog.showModal();
       }},
      {"up_to_date",
       [] {
         UpdateCheckDialog dialog("upto_date.png", false, "", "", 1.0f, 1.0f);
         return dialog.showModal();
       }},
      {"view_keys",
       [] {
         VelqorKeyPair pair;
         // `snprintf` cuts the label to the buffer and always ends it with a terminator.
         std::snprintf(pair.label, sizeof pair.label, "%s", "Signing key (RSA)");
         const unsigned char id[] = {0x01, 0xAB, 0x3C, 0x7F};
         // `objectIdLength` must match the bytes copied, because the dialog has no other way to
         // know how much of `objectId` is filled.
         std::memcpy(pair.objectId, id, sizeof id);
         pair.objectIdLength = sizeof id;
         // A fixed, repeatable 64-byte pattern, so every run and screenshot shows the same key.
         for (int i = 0; i < 64; ++i) pair.publicKey[i] = static_cast<uint8_t>(i * 37 + 11);
         pair.publicKeyLength = 64;
         pair.algorithm = 2;
         ViewKeysDialog dialog(1.0f, 1.0f, pair, true);
         return dialog.showModal();
       }},
      {"fingerprints",
       [] {
         // Three names against a limit of 10; the test expects the dialog to trace "3 of 10
         // enrolled".
         auto fingers = std::make_shared<manager_tests::FixedFingerprints>(
             "VKGALLERY1", 10, std::vector<std::string>{"Right thumb (work)", "Left index", "Right index"});
         FingerPrintManagementDialog dialog("VKGALLERY1", 1.0f, 1.0f, fingers);
         return dialog.showModal();
       }},
      {"print",
       [] {
         PrintDialog dialog(1.0f, 1.0f, {"Office", "Lab"}, "Office");
         return dialog.showModal();
       }},
      {"processing", processing},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // An unknown name prints every name in the table, in the map's sorted order, and exits with 2,
  // which no dialog result can produce once it is offset by 10.
  if (argc < 2 || !cases().count(argv[1])) {
    std::fprintf(stderr, "usage: velqor_gallery <dialog>; dialogs:");
    for (const auto& entry : cases()) std::fprintf(stderr, " %s", entry.first.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  // Dialogs load their background pictures by file name alone, so the folder must be set before
  // any case runs.
  setImagesFolder(VELQOR_GALLERY_IMAGES);
  Fl::visual(FL_RGB);
  int result = cases().at(argv[1])();
  trace::event("result", std::string(argv[1]) + " " + std::to_string(result));
  // The offset keeps a dialog result of 0 (exit 10) apart from the usage exit 2 and a plain 0.
  return 10 + result;
}
