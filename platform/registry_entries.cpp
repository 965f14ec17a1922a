#include "platform/registry_entries.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/registry_text.h"

namespace platform::registry::entries {
namespace {

using text::lower;
using text::trim;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isHeader(const std::string& line) {
  return line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4";
}

// Reads a quoted ".reg" string starting at text[pos] == '"'; handles \\ and \" escapes.
std::optional<std::string> readQuoted(const std::string& text, size_t& pos) {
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

// A number in hexadecimal digits only (strtoul alone would take a sign, blanks and "0x").
std::optional<unsigned long> hexNumber(const std::string& digits, size_t maxDigits) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::strtoul(digits.c_str(), nullptr, 16);
}

}  // namespace

Reader::Reader(const std::string& text) : text_(text) {}

bool Reader::nextLine(std::string& line, size_t& lineEnd) const {
  if (position_ >= text_.size()) return false;
  size_t start = position_;
  if (start == 0 && std::string_view(text_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    start = kByteOrderMark.size();
  }
  const size_t newline = text_.find('\n', start);
  lineEnd = newline == std::string::npos ? text_.size() : newline + 1;
  line = text_.substr(start, (newline == std::string::npos ? text_.size() : newline) - start);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool Reader::next(Entry& entry) {
  std::string line;
  size_t lineEnd = 0;
  if (!nextLine(line, lineEnd)) return false;
  entry = Entry{};
  entry.line = ++lineNumber_;
  entry.begin = position_;
  entry.end = position_ = lineEnd;
  const std::string trimmed = trim(line);
  if (trimmed.empty()) {
    entry.kind = Kind::Blank;
  } else if (trimmed[0] == ';') {
    entry.kind = Kind::Comment;
  } else if (trimmed[0] == '[') {
    contentSeen_ = true;
    if (trimmed.size() >= 2 && trimmed.back() == ']') {
      entry.kind = Kind::Key;
      entry.key = trimmed.substr(1, trimmed.size() - 2);
    } else {
      entry.kind = Kind::BadKey;
      entry.problem = "a key without its closing ']'";
    }
  } else if (trimmed[0] == '"' || trimmed[0] == '@') {
    contentSeen_ = true;
    readValue(trimmed, entry);
  } else if (!contentSeen_ && isHeader(trimmed)) {
    entry.kind = Kind::Header;
  } else {
    entry.kind = Kind::BadLine;
    entry.problem = "neither a key, a value nor a comment";
  }
  return true;
}

void Reader::readValue(const std::string& line, Entry& entry) {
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
  std::string data = trim(line.substr(pos + 1));
  // Unquoted data that ends in '\' goes on in the next line: a line that opens a key, a value or a
  // comment, a blank one or the file's end means the value was cut short.
  while (!data.empty() && data[0] != '"' && data.back() == '\\') {
    data.pop_back();
    std::string next;
    size_t nextEnd = 0;
    const std::string rest = nextLine(next, nextEnd) ? trim(next) : std::string();
    if (rest.empty() || std::string_view("[\"@;").find(rest[0]) != std::string_view::npos) {
      entry.problem = "a wrapped value whose last line is missing";
      return;
    }
    data += rest;
    ++lineNumber_;
    entry.end = position_ = nextEnd;
  }
  entry.kind = Kind::Value;
  entry.data = data;
}

bool isUtf16(const std::string& text) { return text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0; }

std::optional<Value> parseData(const std::string& data) {
  Value value;
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    auto text = readQuoted(data, pos);
    if (!text) return std::nullopt;
    value.type = ValueType::String;
    value.data.assign(text->begin(), text->end());
    return value;
  }
  std::string lowered = lower(data);
  if (lowered.rfind("dword:", 0) == 0) {
    std::optional<unsigned long> number = hexNumber(trim(data.substr(6)), 8);
    if (!number) return std::nullopt;
    value.type = ValueType::Dword;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(*number >> (8 * i)));
    return value;
  }
  const bool multi = lowered.rfind("hex(7):", 0) == 0;
  if (multi || lowered.rfind("hex:", 0) == 0) {
    value.type = multi ? ValueType::MultiString : ValueType::Binary;
    std::stringstream bytes(data.substr(multi ? 7 : 4));
    std::string item;
    while (std::getline(bytes, item, ',')) {
      item = trim(item);
      if (item.empty()) continue;
      std::optional<unsigned long> byte = hexNumber(item, 2);
      if (!byte) return std::nullopt;
      value.data.push_back(static_cast<uint8_t>(*byte));
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace platform::registry::entries
