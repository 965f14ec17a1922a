/*
 * Splits a hive file's text into entries one at a time and turns a value's data into a Value.
 * Reader::next takes each physical line from nextLine and sorts it by its first non-blank
 * character. Value lines go to readValue, which may pull in further lines when the data wraps;
 * position_ and lineNumber_ then move past all of them. A header line counts only before any key
 * or value line (contentSeen_). Entry::data may point into joined_, so it holds only until the
 * next call. parseData reads quoted text, dword:, hex: and hex(N):, and hexNumber and hexBytes
 * take plain hexadecimal digits only.
 */
#include "platform/registry_entries.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "platform/registry_text.h"

namespace platform::registry::entries {
namespace {

using text::lower;

// nextLine skips the mark only at offset 0. The first entry's begin stays 0, so its bytes still
// cover the mark.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isHeader(std::string_view line) {
  // Compared against the trimmed line, so blanks and a CR around it do not matter, but case does.
  return line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4";
}

// Reads a quoted ".reg" string starting at text[pos] == '"'; handles \\ and \" escapes.
std::optional<std::string> readQuoted(std::string_view text, size_t& pos) {
  // On success pos stands just past the closing quote. A backslash keeps the next character as it
  // is, so the text "a\"b" reads as a"b.
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\\' && pos + 1 < text.size()) {
      out += text[++pos];
    } else if (c == '"') {
      ++pos;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
  // The same blanks as text::trim. An all-blank text gives an empty view.
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// A number in hexadecimal digits only (strtoul would also take a sign, blanks and "0x").
std::optional<unsigned long> hexNumber(std::string_view digits, size_t maxDigits) {
  // The digit cap keeps the result in range: eight digits reach at most 0xFFFFFFFF. For example,
  // "1A" gives 1*16+10 = 26.
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  unsigned long number = 0;
  for (char c : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    if (digit < 0) return std::nullopt;
    number = number * 16 + static_cast<unsigned long>(digit);
  }
  return number;
}

// Bytes as two hexadecimal digits each, between commas (blanks around them are left over from
// joining wrapped lines).
std::optional<std::vector<uint8_t>> hexBytes(std::string_view list) {
  std::vector<uint8_t> bytes;
  bytes.reserve(list.size() / 3 + 1);
  // The loop runs with start == size so the item after the last comma is read. Empty items are
  // skipped, so "01, ff,,2" gives {1, 255, 2} and an empty list gives no bytes.
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view item = trimmed(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    // At most two digits, so each item fits a byte.
    std::optional<unsigned long> byte = hexNumber(item, 2);
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*byte));
  }
  return bytes;
}

}  // namespace

Reader::Reader(const std::string& text) : text_(text) {}

// Leaves position_ alone: next and readValue move it. lineEnd is the offset just past the '\n', or
// the text's end.
bool Reader::nextLine(std::string_view& line, size_t& lineEnd) const {
  if (position_ >= text_.size()) return false;
  size_t start = position_;
  if (start == 0 && std::string_view(text_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    start = kByteOrderMark.size();
  }
  const size_t newline = text_.find('\n', start);
  lineEnd = newline == std::string::npos ? text_.size() : newline + 1;
  line = std::string_view(text_).substr(start, (newline == std::string::npos ? text_.size() : newline) - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool Reader::next(Entry& entry) {
  std::string_view line;
  size_t lineEnd = 0;
  if (!nextLine(line, lineEnd)) return false;
  entry = Entry{};
  // The entry's first line. readValue may count the wrapped lines after it.
  entry.line = ++lineNumber_;
  entry.begin = position_;
  entry.end = position_ = lineEnd;
  const std::string_view content = trimmed(line);
  if (content.empty()) {
    entry.kind = Kind::Blank;
  } else if (content[0] == ';') {
    entry.kind = Kind::Comment;
  } else if (content[0] == '[') {
    // Set for a bad key too, so a header line after it reads as BadLine.
    contentSeen_ = true;
    if (content.size() >= 2 && content.back() == ']') {
      entry.kind = Kind::Key;
      entry.key = std::string(content.substr(1, content.size() - 2));
    } else {
      entry.kind = Kind::BadKey;
      entry.problem = "a key without its closing ']'";
    }
  } else if (content[0] == '"' || content[0] == '@') {
    contentSeen_ = true;
    readValue(content, entry);
  } else if (!contentSeen_ && isHeader(content)) {
    entry.kind = Kind::Header;
  } else {
    entry.kind = Kind::BadLine;
    entry.problem = "neither a key, a value nor a comment";
  }
  return true;
}

void Reader::readValue(std::string_view line, Entry& entry) {
  // Set first so every early return leaves the entry bad, with its name kept when it was read.
  entry.kind = Kind::BadValue;
  size_t pos = 0;
  if (line[0] == '@') {
    pos = 1;  // the key's default value has an empty name
    entry.name = std::string();
  } else {
    entry.name = readQuoted(line, pos);
    if (!entry.name) {
      entry.problem = "a value name without its closing quote";
      return;
    }
  }
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] != '=') {
    entry.problem = "a value without '='";
    return;
  }
  std::string_view data = trimmed(line.substr(pos + 1));
  // Unquoted data that ends in '\' goes on in the next line: a line that opens a key, a value or a
  // comment, a blank one or the file's end means the value was cut short.
  if (!data.empty() && data[0] != '"' && data.back() == '\\') {
    // Quoted data never wraps. joined_ is reused from value to value.
    joined_.assign(data);
    while (!joined_.empty() && joined_.back() == '\\') {
      // Each pass drops one trailing '\' and appends the next trimmed line; a line that again ends
      // in '\' goes round once more. So "hex:01,02,\" followed by "  03" gives "hex:01,02,03".
      joined_.pop_back();
      std::string_view next;
      size_t nextEnd = 0;
      const std::string_view rest = nextLine(next, nextEnd) ? trimmed(next) : std::string_view();
      // The next line cannot belong to the value when it is blank or missing, or when it opens a
      // key, a value or a comment.
      if (rest.empty() || std::string_view("[\"@;").find(rest[0]) != std::string_view::npos) {
        entry.problem = "a wrapped value whose last line is missing";
        return;
      }
      joined_ += rest;
      ++lineNumber_;
      // The consumed line joins this entry, so its bytes take in every wrapped line.
      entry.end = position_ = nextEnd;
    }
    data = joined_;
  }
  entry.kind = Kind::Value;
  entry.data = data;
}

// A UTF-16 byte order mark in either byte order at the very start.
bool isUtf16(const std::string& text) { return text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0; }

std::optional<Value> parseData(std::string_view data) {
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    // Anything after the closing quote is ignored.
    std::optional<std::string> quoted = readQuoted(data, pos);
    // A text that does not convert to UTF-16 whole gives nothing.
    std::optional<std::u16string> text = quoted ? text::utf16FromUtf8(*quoted) : std::nullopt;
    if (!text) return std::nullopt;
    return textValue(*text);
  }
  const size_t colon = data.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The notation is lowercased, so "DWORD:" is accepted.
  const std::string type = lower(std::string(data.substr(0, colon)));
  const std::string_view rest = data.substr(colon + 1);
  if (type == "dword") {
    std::optional<unsigned long> number = hexNumber(trimmed(rest), 8);
    if (!number) return std::nullopt;
    Value value{ValueType::Dword, {}};
    // Stored least significant byte first: dword:00000102 gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(*number >> (8 * i)));
    return value;
  }
  // hex: is binary data, hex(N): data of type N.
  std::optional<unsigned long> typeNumber = static_cast<unsigned long>(ValueType::Binary);
  if (type != "hex") {
    // "hex(" and ")" need at least one digit between them, hence the size above 5. For example,
    // hex(2a): gives type 42.
    const bool numbered = type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')';
    typeNumber = numbered ? hexNumber(std::string_view(type).substr(4, type.size() - 5), 8) : std::nullopt;
  }
  if (!typeNumber) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = hexBytes(rest);
  if (!bytes) return std::nullopt;
  return Value{static_cast<ValueType>(*typeNumber), std::move(*bytes)};
}

}  // namespace platform::registry::entries
