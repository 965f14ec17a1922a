#pragma once
#include <cstddef>
#include <string>

namespace platform::tray {

// The longest start of `text` of at most `maxBytes` bytes that does not split a UTF-8 character.
std::string cutUtf8(const std::string& text, size_t maxBytes);

}  // namespace platform::tray
