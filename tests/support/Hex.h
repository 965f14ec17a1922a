// Hexadecimal text for test vectors: anything between the digits (blanks, colons) is skipped, so
// vectors can be written in groups as the documents that give them do. An odd number of digits
// throws std::invalid_argument: a vector cut short must not pass as a shorter one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_hex {

inline std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits: " + text);
  return out;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace test_hex
