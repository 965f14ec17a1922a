#pragma once
// A word for a shell command line that the shell gives back unchanged, whatever it holds: a
// checkout folder may be named `it's here`. Inside single quotes the shell reads every character as
// itself except the closing quote, so each quote ends the quoted part, is written escaped, and a
// new quoted part begins.
#include <string>

namespace tests {

inline std::string shellQuoted(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace tests
