/*
 * Builds one value's line as a registry editor exports it. It tries quoted text, then dword:, then
 * a hex list. hexList counts columns in UTF-16 units, as the editor does, to decide where to wrap.
 */
#include "platform/registry_format.h"

#include <cstdio>
#include <optional>

#include "platform/registry_text.h"

namespace platform::registry {
namespace {

// Once a comma brings the line to this many columns, the line wraps.
constexpr size_t kWrapColumn = 77;

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // readQuoted undoes exactly this escaping.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The columns a registry editor counts for a line's text: its UTF-16 units.
size_t columns(const std::string& text) {
  std::optional<std::u16string> wide = text::utf16FromUtf8(text);
  // Falls back to counting bytes when the text is not UTF-8.
  return wide ? wide->size() : text.size();
}

// The text of a String value that reads back as the very same bytes from between quotes.
std::optional<std::string> quotableText(const Value& value) {
  if (value.type != ValueType::String) return std::nullopt;
  std::optional<std::u16string> text = textOf(value);
  // The text must encode back to exactly the stored data. Data of odd size, or with units after
  // the zero, is written as hex instead.
  if (!text || textValue(*text).data != value.data) return std::nullopt;
  for (char16_t unit : *text) {
    if (unit < 0x20 || unit == 0x7F) return std::nullopt;  // a line end would end the value
  }
  return text::utf8FromUtf16(*text);
}

std::string hexList(const std::string& prefix, const std::vector<uint8_t>& bytes, const std::string& lineEnd) {
  std::string out = prefix;
  size_t column = columns(prefix);
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
    // No comma and no wrap after the last byte.
    if (i + 1 == bytes.size()) break;
    out += ',';
    // Each byte takes three columns, "xx,". A continuation line starts at column 2 after its two
    // blanks.
    column += 3;
    if (column >= kWrapColumn) {
      out += "\\" + lineEnd + "  ";
      column = 2;
    }
  }
  return out;
}

}  // namespace

std::string formatValue(const std::string& name, const Value& value, const std::string& lineEnd) {
  const std::string line = (name.empty() ? std::string("@") : quote(name)) + "=";
  if (std::optional<std::string> text = quotableText(value)) return line + quote(*text);
  if (value.type == ValueType::Dword && value.data.size() == 4) {
    uint32_t number = 0;
    // The four bytes are read least significant first, as parseData stores them.
    for (size_t i = 0; i < 4; ++i) number |= static_cast<uint32_t>(value.data[i]) << (8 * i);
    char digits[16];
    std::snprintf(digits, sizeof digits, "dword:%08x", number);
    return line + digits;
  }
  if (value.type == ValueType::Binary) return hexList(line + "hex:", value.data, lineEnd);
  char type[24];
  // The type number is in lowercase hexadecimal, as parseData reads it back.
  std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(value.type));
  return hexList(line + type, value.data, lineEnd);
}

}  // namespace platform::registry
