// Text helpers shared by the reader and the writer of the ".reg"-style hive files: key paths and
// value names compare without case, lines may carry blanks and carriage returns, a key may be
// named with its hive, and what cannot be read is told in one place.
#pragma once

#include <cctype>
#include <optional>
#include <string>

#include "platform/registry.h"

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

inline const char* hiveName(Hive hive) {
  return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// A key's path below the hive of the file it stands in. A registry editor names the hive first
// ("HKEY_LOCAL_MACHINE\Software\X"); files written by hand may leave it out ("Software\X"). Nothing
// for a key of another hive, which the file cannot hold.
inline std::optional<std::string> pathInHive(const std::string& key, Hive hive) {
  const std::string top = lower(key.substr(0, key.find('\\')));
  if (top.rfind("hkey_", 0) != 0) return key;
  if (top != lower(hiveName(hive))) return std::nullopt;
  return key.size() > top.size() ? key.substr(top.size() + 1) : std::string();
}

// A file's UTF-8 text as UTF-16, and back; nothing for what does not convert whole (ill-formed
// UTF-8, a lone surrogate), which would otherwise change on its way.
std::optional<std::u16string> utf16FromUtf8(const std::string& text);
std::optional<std::string> utf8FromUtf16(const std::u16string& text);

// Tells the line through the notice sink (setNoticeSink), when one is set.
void tellNotice(const std::string& line);

}  // namespace platform::registry::text
