#pragma once
// A plain-text trace of what the token manager shows, off unless VELQOR_UI_TRACE is set: one line per
// window shown or hidden (title, class, background colour), message, overlay text and toast. The
// variable names a file that lines are appended to; "1" or "-" sends them to standard error.
// Secret fields (passwords, PINs) appear as their length only: pass them through secret().
#include <cstdint>
#include <string>

namespace platform::ui_trace {

bool enabled();

// background: 0xRRGGBB.
void windowShown(const std::string& title, const std::string& className, uint32_t background);
void windowHidden(const std::string& title, const std::string& className);
void message(const std::string& title, const std::string& text);
void overlay(const std::string& text);
void toast(const std::string& title, const std::string& text);
// Any other event: "<kind> <text>".
void event(const std::string& kind, const std::string& text);

// "<secret: N bytes>" in place of the text.
std::string secret(const std::string& text);

}  // namespace platform::ui_trace
