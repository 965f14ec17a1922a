// Text helpers shared by the reader and the writer of the ".reg"-style hive files: key paths and
// value names compare without case, and lines may carry blanks and carriage returns.
#pragma once

#include <cctype>
#include <string>

namespace platform::registry::text {

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace platform::registry::text
