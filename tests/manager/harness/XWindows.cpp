/*
 * Asks the X server directly about a display's top-level windows. Every query opens its own
 * short-lived Connection, which swaps in an error handler that ignores errors and restores the
 * previous one on close. topWindows lists the root's children with their attributes and class.
 * windowViewable checks one window. The wait functions repeat these queries every 50 ms until they
 * hold or the time-out passes.
 */
#include "tests/manager/harness/XWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace gui_harness {
namespace {

// The pause between polls in waitUntil, for both waitForViewable and waitForPopupAt.
constexpr std::chrono::milliseconds kPollInterval{50};

// A window can go between the listing and the question about it: such errors are the answer "not
// there", not a reason to end the test program (Xlib's default handler exits).
int ignoreError(Display*, XErrorEvent*) { return 0; }

// Owns one display connection for the length of a query. The error handler is process-wide, so the
// previous one is kept and restored in the destructor.
class Connection {
 public:
  explicit Connection(const std::string& display)
      : display_(XOpenDisplay(display.c_str())), previous_(XSetErrorHandler(ignoreError)) {}
  ~Connection() {
    // XOpenDisplay can fail and leave a null display, so only an opened display is closed.
    if (display_) XCloseDisplay(display_);
    XSetErrorHandler(previous_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
  XErrorHandler previous_;
};

// Non-zero status means the window still exists; with ignoreError installed, a vanished window
// yields false here instead of ending the program.
bool attributesOf(Display* display, Window window, XWindowAttributes& attributes) {
  return XGetWindowAttributes(display, window, &attributes) != 0;
}

std::string classOf(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return "";
  // Copied before both Xlib strings are freed, since the returned std::string must outlive them.
  std::string name = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

// Checks the fact before comparing the clock, so a fact that already holds succeeds even with a
// zero time-out.
template <typename Fact>
bool waitUntil(int timeoutMs, Fact fact) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (fact()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::vector<TopWindow> topWindows(const std::string& display) {
  std::vector<TopWindow> found;
  Connection connection(display);
  Display* x = connection.get();
  if (!x) return found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  // A failed query leaves the list empty, the same as an unopened display.
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // Windows that vanish between the listing and this question are skipped instead of reported.
    if (!attributesOf(x, children[i], attributes)) continue;
    TopWindow window;
    // Decimal, so that callers can pass the id straight back to windowViewable or to xdotool.
    window.id = std::to_string(children[i]);
    window.x = attributes.x;
    window.y = attributes.y;
    window.width = attributes.width;
    window.height = attributes.height;
    window.viewable = attributes.map_state == IsViewable;
    window.overrideRedirect = attributes.override_redirect;
    window.className = classOf(x, children[i]);
    found.push_back(window);
  }
  // The children array is Xlib's and must be released with XFree, also when it holds no entries.
  if (children) XFree(children);
  return found;
}

bool windowViewable(const std::string& display, const std::string& window) {
  // Base 0 accepts decimal, 0x hex or leading-zero octal; text that does not parse gives 0, which
  // is refused before any connection is opened.
  Window id = std::strtoul(window.c_str(), nullptr, 0);
  if (id == 0) return false;
  Connection connection(display);
  XWindowAttributes attributes{};
  return connection.get() && attributesOf(connection.get(), id, attributes) && attributes.map_state == IsViewable;
}

bool waitForViewable(const std::string& display, const std::string& window, int timeoutMs) {
  return waitUntil(timeoutMs, [&] { return windowViewable(display, window); });
}

std::string waitForPopupAt(const std::string& display, int x, int y, int timeoutMs) {
  std::string popup;
  // Each poll lists all windows afresh. When several match, the last one in stacking order, the
  // topmost, wins.
  waitUntil(timeoutMs, [&] {
    for (const TopWindow& window : topWindows(display))
      if (window.viewable && window.overrideRedirect && window.x == x && window.y == y) popup = window.id;
    return !popup.empty();
  });
  // The wait's own result is ignored: popup stays empty exactly when no match was seen before the
  // time-out.
  return popup;
}

std::string describeTopWindows(const std::string& display) {
  std::string text;
  // Each line reads like "123 class=Foo 200x100+5+7 viewable", with " override-redirect" appended
  // for popups.
  for (const TopWindow& window : topWindows(display))
    text += window.id + " class=" + window.className + " " + std::to_string(window.width) + "x" +
            std::to_string(window.height) + "+" + std::to_string(window.x) + "+" + std::to_string(window.y) +
            (window.viewable ? " viewable" : " unmapped") + (window.overrideRedirect ? " override-redirect" : "") + "\n";
  return text;
}

}  // namespace gui_harness
