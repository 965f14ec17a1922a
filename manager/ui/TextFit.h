#pragma once
// Shortening a label to a width: cuts on whole UTF-8 characters of the text, whose label is
// escaped as LiteralText.h gives.
#include <functional>
#include <string>

namespace manager::ui {

struct FittedText {
  std::string label;  // escaped, possibly cut and ending in "..."
  bool shortened = false;
  int width = 0;      // measured width of label
};

// measure gives the drawn width of an (escaped) label. Characters are taken away from the end,
// whole UTF-8 characters and "@@" pairs at a time, until the rest and "..." fit maxWidth.
FittedText fitText(const std::string& text, int maxWidth, const std::function<int(const std::string&)>& measure);

}  // namespace manager::ui
