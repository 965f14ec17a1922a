#pragma once
// The balloon of the notification area: a small borderless window at the bottom right of the work
// area (another corner when that would cover a window of the program) with a title and a message,
// hidden again after about five seconds. A new balloon replaces
// the one shown. While it shows it stays above the program's other windows, with or without a
// window manager. FLTK thread only.
#include <string>

namespace platform::tray {

class Toast {
 public:
  static constexpr double kShowSeconds = 5.0;
  Toast();
  ~Toast();
  Toast(const Toast&) = delete;
  Toast& operator=(const Toast&) = delete;

  // Title and message are cut to 63 and 255 bytes on character boundaries.
  void show(const std::string& title, const std::string& message);
  void hide();
  bool shown() const;

 private:
  static void expire(void* self);
  static int keepOnTop(void* event, void* self);
  void place();
  struct Window;
  Window* window_ = nullptr;
  bool keepingOnTop_ = false;  // keepOnTop is among FLTK's system handlers
  std::string title_;
  std::string message_;
};

}  // namespace platform::tray
