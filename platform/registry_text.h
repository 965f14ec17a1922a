// Text helpers shared by the reader and the writer of the ".reg"-style hive files: key paths and
// value names compare without case, lines may carry blanks and carriage returns, and a key may be
// named with its hive.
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

// The name of the key a "[...]" line opens; nothing for any other line (trimmed).
inline std::optional<std::string> keyName(const std::string& line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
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

}  // namespace platform::registry::text
