#pragma once
// The desktop's (GTK) file chooser runs a loop of its own in which FLTK 1.3 serves none of the
// program's timeouts, wake-ups or descriptors: the device watcher's reports would wait until the
// user closed it, and a token pulled meanwhile could not cancel it. While one is open, this keeps the
// program's own work going from that loop (input to the program's windows below stays held back, as
// the chooser is modal) and cancels the chooser when that work asks for it.
#include <string>

namespace manager::ui {

class DesktopChooserWatch {
 public:
  // Watches the chooser with this title that show() is about to open, when it is the desktop's.
  explicit DesktopChooserWatch(const std::string& title);
  ~DesktopChooserWatch();
  DesktopChooserWatch(const DesktopChooserWatch&) = delete;
  DesktopChooserWatch& operator=(const DesktopChooserWatch&) = delete;

  // Has the open desktop chooser answer "cancel" (nothing when none is open).
  static void cancelOpen();

 private:
  static int serve(void* self);
  void cancelChooser() const;

  std::string title_;
  unsigned source_ = 0;
  bool cancelling_ = false;
};

}  // namespace manager::ui
