/*
 * Turns each reported UI event into one text line and appends it to the place VELQOR_UI_TRACE
 * names, reading the variable again on every call rather than caching it. Texts are quoted with
 * line breaks escaped, colours are printed as #RRGGBB, and one mutex keeps lines from concurrent
 * callers from interleaving.
 */
#include "platform/ui_trace/UiTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::ui_trace {
namespace {

// Texts go on one line each: line breaks inside them are shown as "\n".
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string quoted(const std::string& text) { return "\"" + oneLine(text) + "\""; }

void write(const std::string& line) {
  // secure_getenv yields null when the process runs in secure-execution mode, so such a process
  // writes no trace.
  const char* target = ::secure_getenv("VELQOR_UI_TRACE");
  if (!target || !*target) return;
  static std::mutex guard;
  std::lock_guard<std::mutex> hold(guard);
  std::string text = line + "\n";
  std::string where = target;
  // "1" or "-" means descriptor 2, standard error, which is left open; any other value is a path
  // opened afresh for each line, created with mode 0600 and appended to.
  int fd = (where == "1" || where == "-") ? 2 : ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  if (fd != 2) ::close(fd);
}

std::string hexColour(uint32_t colour) {
  char text[16];
  // The mask keeps 24 bits: 0x1F5FBF prints as #1F5FBF, and any higher byte is dropped.
  std::snprintf(text, sizeof text, "#%06X", colour & 0xFFFFFFu);
  return text;
}

}  // namespace

bool enabled() {
  const char* target = ::secure_getenv("VELQOR_UI_TRACE");
  return target && *target;
}

void windowShown(const std::string& title, const std::string& className, uint32_t background) {
  if (enabled()) write("window-shown " + quoted(title) + " class=" + quoted(className) + " background=" + hexColour(background));
}

void windowHidden(const std::string& title, const std::string& className) {
  if (enabled()) write("window-hidden " + quoted(title) + " class=" + quoted(className));
}

void message(const std::string& title, const std::string& text) {
  if (enabled()) write("message " + quoted(title) + " " + quoted(text));
}

void overlay(const std::string& text) {
  if (enabled()) write("overlay " + quoted(text));
}

void toast(const std::string& title, const std::string& text) {
  if (enabled()) write("toast " + quoted(title) + " " + quoted(text));
}

void event(const std::string& kind, const std::string& text) {
  if (enabled()) write(kind + " " + quoted(text));
}

std::string secret(const std::string& text) { return "<secret: " + std::to_string(text.size()) + " bytes>"; }

}  // namespace platform::ui_trace
