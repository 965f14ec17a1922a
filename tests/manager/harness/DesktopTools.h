#pragma once
// xdotool and screenshots against the test's own display.
#include <string>
#include <vector>

namespace gui_harness {

// Runs a command with DISPLAY set; its standard output (trailing line break removed).
std::string runOn(const std::string& display, const std::vector<std::string>& argv, int* exitCode = nullptr);
// Which windows a search takes. Input sent to a window before the server has mapped it reaches no
// window or the one below, so a test that clicks or types waits for Mapped (viewable) windows.
enum class Shown { Mapped, Any };
// The first window of that X class, waiting up to the time-out; "" when none appears.
std::string waitForWindowClass(const std::string& display, const std::string& className, int timeoutMs = 120000,
                               Shown shown = Shown::Mapped);
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry windowGeometry(const std::string& display, const std::string& window);
// Writes the whole screen to an image file (its format by the extension: .ppm, .png); false when it
// could not.
bool screenshot(const std::string& display, const std::string& imagePath);

}  // namespace gui_harness
