#pragma once
// The tray and toast windows are the shell's own: they never count as program windows (for
// centring, ownership, or "hide every other window").
class Fl_Window;

namespace platform::tray {

bool isShellWindow(const Fl_Window* window);
void markShellWindow(const Fl_Window* window);
void unmarkShellWindow(const Fl_Window* window);

}  // namespace platform::tray
