// A value's data as the registry stores it and the texts it holds: UTF-16LE units, a text ended by
// a zero unit, a list of texts ended by one more.
#include <algorithm>

#include "platform/crypt32/Utf16.h"
#include "platform/registry.h"
#include "platform/registry_text.h"

namespace platform::registry {
namespace {

std::optional<std::u16string> unitsOf(const std::vector<uint8_t>& data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(data.size() / 2);
  for (size_t i = 0; i < data.size(); i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return units;
}

void appendUnits(std::vector<uint8_t>& data, const std::u16string& units) {
  for (char16_t unit : units) data.insert(data.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
}

}  // namespace

// The platform's converters stand in U+FFFD for what they cannot convert: a text is taken only
// when it converts back to itself.
std::optional<std::u16string> text::utf16FromUtf8(const std::string& text) {
  std::u16string wide = crypt32::utf8ToUtf16(text);
  if (crypt32::utf16ToUtf8(wide) != text) return std::nullopt;
  return wide;
}

std::optional<std::string> text::utf8FromUtf16(const std::u16string& text) {
  std::string narrow = crypt32::utf16ToUtf8(text);
  if (crypt32::utf8ToUtf16(narrow) != text) return std::nullopt;
  return narrow;
}

Value textValue(const std::u16string& text, ValueType type) {
  Value value{type, {}};
  appendUnits(value.data, text);
  appendUnits(value.data, std::u16string(1, u'\0'));
  return value;
}

std::optional<std::u16string> textOf(const Value& value) {
  if (value.type != ValueType::String && value.type != ValueType::ExpandString) return std::nullopt;
  std::optional<std::u16string> units = unitsOf(value.data);
  if (!units) return std::nullopt;
  return units->substr(0, units->find(u'\0'));
}

Value multiStringValue(const std::vector<std::u16string>& texts) {
  Value value{ValueType::MultiString, {}};
  for (const std::u16string& text : texts) appendUnits(value.data, text + u'\0');
  appendUnits(value.data, std::u16string(1, u'\0'));
  return value;
}

std::optional<std::vector<std::u16string>> multiStrings(const Value& value) {
  std::optional<std::u16string> units = unitsOf(value.data);
  if (!units) return std::nullopt;
  std::vector<std::u16string> texts;
  for (size_t begin = 0; begin < units->size();) {
    const size_t end = std::min(units->find(u'\0', begin), units->size());
    texts.push_back(units->substr(begin, end - begin));
    begin = end + 1;
  }
  // The list's own zero unit reads as a last, empty text.
  if (!units->empty() && units->back() == u'\0' && !texts.empty() && texts.back().empty()) texts.pop_back();
  return texts;
}

}  // namespace platform::registry
