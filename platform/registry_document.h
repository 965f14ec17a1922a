#pragma once
// A hive file's text as keys and their entries (registry_entries.h), in file order, each entry kept
// as the bytes it was read from, for the writer of hive files (registry_writer.h). Key paths are
// below the hive: a key the file names with its hive is the same key; keys of other hives, and a key
// line without its ']', are left as they are. What is added is written as a registry editor writes
// it (registry_format.h), with the file's line ends, and a new key is named with its hive when the
// file's first key of the hive is. Removing what a change added gives the text back as it was: a
// key is added at the end set apart by a blank line, and goes with one blank line (the one after
// it, or for the file's last key the one before it); a file's last line keeps its want of a line
// end through both.
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace platform::registry {

class HiveDocument {
 public:
  explicit HiveDocument(Hive hive, const std::string& text = "");
  std::string text() const;

  bool hasKey(const std::string& keyPath) const;
  // The value, nothing when absent. A value that is there but cannot be read (or, when `type` is
  // given, is not of that type or not well formed for it: a text or list of an odd size, a dword
  // not of 4 bytes) is nothing too, and the document is then not to be written (unreadable()).
  std::optional<Value> value(const std::string& keyPath, const std::string& name,
                             std::optional<ValueType> type = std::nullopt);
  // Creates the key when needed; replaces a value of the same name (case ignored) in its place, all
  // its wrapped lines with it, under the name as the file spells it.
  void setValue(const std::string& keyPath, const std::string& name, const Value& value);
  bool deleteValue(const std::string& keyPath, const std::string& name);
  // The key and every key below it.
  bool deleteKeyTree(const std::string& keyPath);
  // What a change asked for that cannot be read ("line 3: value ..."), or nothing.
  const std::optional<std::string>& unreadable() const { return unreadable_; }

 private:
  // One entry: a line, or a value's wrapped lines.
  struct Entry {
    enum class Kind { Other, Key, Value } kind = Kind::Other;
    std::string bytes;          // as read (with its line end), or as written
    std::string key;            // Key: as the file names it
    bool editable = true;       // Key: false for a key line without its ']'
    std::optional<std::string> name;  // Value: as the file spells it
    std::optional<Value> value;       // Value: its data, when it can be read
    size_t line = 0;                  // where it was read; 0 for one written
  };

  // The key's path below the hive; nothing for another hive's key and a key line without ']'.
  std::optional<std::string> pathOf(const Entry& entry) const;
  bool isKey(size_t index, const std::string& keyPath) const;
  // Where the section of the key line at `key` ends: the next key line, or the end.
  size_t sectionEnd(size_t key) const;
  std::optional<size_t> findValue(const std::string& keyPath, const std::string& name) const;
  std::optional<size_t> findKey(const std::string& keyPath) const;
  // The last entry before `end` that is not blank.
  std::optional<size_t> lastContent(size_t end) const;
  // Inserts a line after the entry at `at`, which gives it its line end (and takes the file's
  // when it had none); returns where it stands.
  size_t insertAfter(size_t at, Entry entry);
  size_t appendKey(const std::string& keyPath);
  void eraseSection(size_t key);

  Hive hive_;
  std::string lineEnd_ = "\n";  // as the file's first line ends
  std::vector<Entry> entries_;
  std::optional<std::string> unreadable_;
};

}  // namespace platform::registry
