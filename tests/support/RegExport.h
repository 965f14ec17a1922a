#pragma once
// Values as a registry editor exports them, made here apart from the writer so that tests can hold
// its output against an export: bytes as two lowercase hexadecimal digits, wrapped after the comma
// that brings a line to 77 columns or more, each line but the last ending in '\' and the next
// beginning with two blanks; a list of texts (hex(7)) as UTF-16LE, each text and the list ended by
// a zero unit.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tests {

// `prefix` is the value's start, e.g. "\"Providers\"=hex(7):" (ASCII: one column a byte).
inline std::string exportedHex(const std::string& prefix, const std::vector<uint8_t>& bytes,
                               const std::string& lineEnd) {
  std::string out = prefix;
  size_t column = prefix.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
    if (i + 1 == bytes.size()) break;
    out += ',';
    column += 3;
    if (column >= 77) {
      out += "\\" + lineEnd + "  ";
      column = 2;
    }
  }
  return out;
}

inline std::vector<uint8_t> listBytes(const std::vector<std::u16string>& texts) {
  std::vector<uint8_t> bytes;
  for (const std::u16string& text : texts) {
    for (char16_t unit : text + u'\0') {
      bytes.insert(bytes.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
    }
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// "name"=hex(7):... without a line end after it.
inline std::string exportedList(const std::string& name, const std::vector<std::u16string>& texts,
                                const std::string& lineEnd) {
  return exportedHex("\"" + name + "\"=hex(7):", listBytes(texts), lineEnd);
}

}  // namespace tests
