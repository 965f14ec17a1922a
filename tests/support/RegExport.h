#pragma once
// A value line as a registry editor exports it: a long hex(...) value wrapped after a comma near
// the 80th column, each line but the last ending in '\', each next line beginning with two blanks.
#include <string>

namespace tests {

inline std::string exportWrapped(const std::string& valueLine, const std::string& lineEnd) {
  std::string out;
  size_t column = 0;
  for (size_t i = 0; i < valueLine.size(); ++i) {
    out += valueLine[i];
    ++column;
    if (valueLine[i] == ',' && column >= 76 && i + 1 < valueLine.size()) {
      out += "\\" + lineEnd + "  ";
      column = 2;
    }
  }
  return out;
}

}  // namespace tests
