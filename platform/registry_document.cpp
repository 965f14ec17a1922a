#include "platform/registry_document.h"

#include "platform/registry_entries.h"
#include "platform/registry_format.h"
#include "platform/registry_text.h"

namespace platform::registry {
namespace {

using text::lower;
using text::pathInHive;
using text::trim;

bool isBelow(const std::string& keyPath, const std::string& ancestor) {
  std::string key = lower(keyPath);
  std::string top = lower(ancestor);
  return key == top || (key.size() > top.size() && key.compare(0, top.size(), top) == 0 && key[top.size()] == '\\');
}

// An entry's line end: "\r\n", "\n", or none on a file's last line.
std::string lineEndOf(const std::string& bytes) {
  if (bytes.empty() || bytes.back() != '\n') return "";
  return bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r' ? "\r\n" : "\n";
}

std::string withoutLineEnd(const std::string& bytes) { return bytes.substr(0, bytes.size() - lineEndOf(bytes).size()); }

bool isBlank(const std::string& bytes) { return trim(bytes).empty(); }

// Texts and lists are well formed for their type when their texts can be told apart.
bool wellFormed(const Value& value) {
  switch (value.type) {
    case ValueType::String:
    case ValueType::ExpandString: return textOf(value).has_value();
    case ValueType::MultiString: return multiStrings(value).has_value();
    case ValueType::Dword: return value.data.size() == 4;
    case ValueType::Qword: return value.data.size() == 8;
    default: return true;
  }
}

}  // namespace

HiveDocument::HiveDocument(Hive hive, const std::string& text) : hive_(hive) {
  const size_t newline = text.find('\n');
  if (newline != std::string::npos && newline > 0 && text[newline - 1] == '\r') lineEnd_ = "\r\n";
  if (entries::isUtf16(text)) {
    unreadable_ = "it is UTF-16 text";
    entries_.push_back(Entry{Entry::Kind::Other, text, "", true, std::nullopt, std::nullopt, 1});
    return;
  }
  entries::Reader reader(text);
  for (entries::Entry read; reader.next(read);) {
    Entry entry;
    entry.bytes = text.substr(read.begin, read.end - read.begin);
    entry.line = read.line;
    if (read.kind == entries::Kind::Key || read.kind == entries::Kind::BadKey) {
      entry.kind = Entry::Kind::Key;
      entry.key = read.key;
      entry.editable = read.kind == entries::Kind::Key;
    } else if (read.name) {
      entry.kind = Entry::Kind::Value;
      entry.name = read.name;
      if (read.kind == entries::Kind::Value) entry.value = entries::parseData(read.data);
    }
    entries_.push_back(std::move(entry));
  }
}

std::string HiveDocument::text() const {
  std::string out;
  for (const Entry& entry : entries_) out += entry.bytes;
  return out;
}

std::optional<std::string> HiveDocument::pathOf(const Entry& entry) const {
  if (entry.kind != Entry::Kind::Key || !entry.editable) return std::nullopt;
  return pathInHive(entry.key, hive_);
}

bool HiveDocument::isKey(size_t index, const std::string& keyPath) const {
  std::optional<std::string> path = pathOf(entries_[index]);
  return path && lower(*path) == lower(keyPath);
}

size_t HiveDocument::sectionEnd(size_t key) const {
  size_t end = key + 1;
  while (end < entries_.size() && entries_[end].kind != Entry::Kind::Key) ++end;
  return end;
}

// As the reader finds it: the first value of that name in any section of the key.
std::optional<size_t> HiveDocument::findValue(const std::string& keyPath, const std::string& name) const {
  for (size_t key = 0; key < entries_.size(); ++key) {
    if (!isKey(key, keyPath)) continue;
    for (size_t at = key + 1; at < sectionEnd(key); ++at) {
      if (entries_[at].name && lower(*entries_[at].name) == lower(name)) return at;
    }
  }
  return std::nullopt;
}

std::optional<size_t> HiveDocument::findKey(const std::string& keyPath) const {
  for (size_t key = 0; key < entries_.size(); ++key) {
    if (isKey(key, keyPath)) return key;
  }
  return std::nullopt;
}

std::optional<size_t> HiveDocument::lastContent(size_t end) const {
  for (size_t at = end; at > 0; --at) {
    if (!isBlank(entries_[at - 1].bytes)) return at - 1;
  }
  return std::nullopt;
}

size_t HiveDocument::insertAfter(size_t at, Entry entry) {
  const std::string lineEnd = lineEndOf(entries_[at].bytes);
  if (lineEnd.empty()) entries_[at].bytes += lineEnd_;
  entry.bytes += lineEnd;
  entries_.insert(entries_.begin() + static_cast<long>(at) + 1, std::move(entry));
  return at + 1;
}

// At the end of the file, set apart by a blank line as exported files have it. A file that ends
// in blank lines gets the key after them and a blank line after it; a file that does not ends as it
// did: the key's last line takes the line end the file's last line had (none at all, maybe).
size_t HiveDocument::appendKey(const std::string& keyPath) {
  // Named as the file names its first key: with the hive, spelled as there, or without.
  std::string name = keyPath;
  for (const Entry& entry : entries_) {
    std::optional<std::string> path = pathOf(entry);
    if (!path) continue;
    if (*path != entry.key) name = entry.key.substr(0, entry.key.find('\\')) + "\\" + keyPath;
    break;
  }
  Entry key{Entry::Kind::Key, "[" + name + "]", name, true, std::nullopt, std::nullopt, 0};
  if (entries_.empty()) {
    key.bytes += lineEnd_;
    entries_.push_back(std::move(key));
    return 0;
  }
  std::optional<size_t> last = lastContent(entries_.size());
  if (last && *last + 1 == entries_.size()) return insertAfter(insertAfter(*last, Entry{}), std::move(key));
  const size_t at = insertAfter(entries_.size() - 1, std::move(key));
  insertAfter(at, Entry{});
  return at;
}

// The key's lines go with one blank line: the first after them, or for the file's last key the
// one before them; that last key's want of a line end passes to the line before it. So a key
// appendKey added goes with what came with it.
void HiveDocument::eraseSection(size_t key) {
  const size_t end = sectionEnd(key);
  const size_t last = *lastContent(end);
  size_t from = key;
  size_t to = last + 1;
  if (to < end) {
    ++to;
  } else if (end == entries_.size()) {
    if (from > 0 && isBlank(entries_[from - 1].bytes)) --from;
    if (from > 0 && lineEndOf(entries_[last].bytes).empty()) {
      entries_[from - 1].bytes = withoutLineEnd(entries_[from - 1].bytes);
    }
  }
  entries_.erase(entries_.begin() + static_cast<long>(from), entries_.begin() + static_cast<long>(to));
}

bool HiveDocument::hasKey(const std::string& keyPath) const { return findKey(keyPath).has_value(); }

std::optional<Value> HiveDocument::value(const std::string& keyPath, const std::string& name,
                                         std::optional<ValueType> type) {
  std::optional<size_t> at = findValue(keyPath, name);
  if (!at) return std::nullopt;
  const std::optional<Value>& found = entries_[*at].value;
  if (found && (!type || (found->type == *type && wellFormed(*found)))) return found;
  if (!unreadable_) {
    size_t key = *at;
    while (entries_[key].kind != Entry::Kind::Key) --key;
    unreadable_ = "line " + std::to_string(entries_[*at].line) + ": value \"" + name + "\" of key [" +
                  entries_[key].key + "] cannot be read";
  }
  return std::nullopt;
}

void HiveDocument::setValue(const std::string& keyPath, const std::string& name, const Value& value) {
  if (std::optional<size_t> at = findValue(keyPath, name)) {
    Entry& old = entries_[*at];
    const std::string lineEnd = lineEndOf(old.bytes);
    old.bytes = formatValue(*old.name, value, lineEnd.empty() ? lineEnd_ : lineEnd) + lineEnd;
    old.value = value;
    return;
  }
  std::optional<size_t> key = findKey(keyPath);
  if (!key) key = appendKey(keyPath);
  // After the key's last line that is not blank.
  size_t after = sectionEnd(*key) - 1;
  while (after > *key && isBlank(entries_[after].bytes)) --after;
  const std::string lineEnd = lineEndOf(entries_[after].bytes);
  insertAfter(after, Entry{Entry::Kind::Value, formatValue(name, value, lineEnd.empty() ? lineEnd_ : lineEnd), "",
                           true, name, value, 0});
}

bool HiveDocument::deleteValue(const std::string& keyPath, const std::string& name) {
  std::optional<size_t> at = findValue(keyPath, name);
  if (!at) return false;
  // The line before becomes the last: it ends as the value did.
  if (lineEndOf(entries_[*at].bytes).empty()) entries_[*at - 1].bytes = withoutLineEnd(entries_[*at - 1].bytes);
  entries_.erase(entries_.begin() + static_cast<long>(*at));
  return true;
}

bool HiveDocument::deleteKeyTree(const std::string& keyPath) {
  bool erased = false;
  for (size_t key = 0; key < entries_.size();) {
    std::optional<std::string> path = pathOf(entries_[key]);
    if (path && isBelow(*path, keyPath)) {
      eraseSection(key);
      erased = true;
      key = 0;
    } else {
      ++key;
    }
  }
  return erased;
}

}  // namespace platform::registry
