#include "manager/ui/TextFit.h"

#include <vector>

#include "manager/ui/LiteralText.h"

namespace manager::ui {
namespace {

// Byte length of the UTF-8 character starting at text[i]; stray bytes count one each.
size_t characterLength(const std::string& text, size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + length > text.size()) return 1;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace

FittedText fitText(const std::string& text, int maxWidth, const std::function<int(const std::string&)>& measure) {
  FittedText fitted;
  fitted.label = literalLabel(text);
  fitted.width = measure(fitted.label);
  if (fitted.width <= maxWidth) return fitted;
  fitted.shortened = true;
  // The cut points: the escaped length after each whole character of the text.
  std::vector<size_t> ends;
  std::string escaped;
  for (size_t i = 0; i < text.size();) {
    size_t length = characterLength(text, i);
    escaped += literalLabel(text.substr(i, length));
    ends.push_back(escaped.size());
    i += length;
  }
  for (size_t count = ends.size(); count-- > 0;) {
    std::string candidate = escaped.substr(0, count == 0 ? 0 : ends[count - 1]) + "...";
    int width = measure(candidate);
    if (width <= maxWidth || count == 0) {
      fitted.label = candidate;
      fitted.width = width;
      return fitted;
    }
  }
  fitted.label = "...";
  fitted.width = measure(fitted.label);
  return fitted;
}

}  // namespace manager::ui
