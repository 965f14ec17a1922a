#pragma once
// A file's whole content as text, for tests that check what a program wrote; empty when it cannot
// be read.
#include <fstream>
#include <sstream>
#include <string>

namespace tests {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace tests
