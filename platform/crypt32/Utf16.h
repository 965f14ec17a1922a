#pragma once
// UTF-8 and UTF-16 conversion for the places where the code hands passwords across in both
// forms. Ill-formed input is replaced by U+FFFD rather than refused, as the platform does.
#include <string>

namespace platform::crypt32 {

std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace platform::crypt32
