#pragma once
// Changes to a hive file, for the few callers that register something (the provider's
// self-registration). A change reads the file, edits its keys and values, and replaces the file by
// a temporary file renamed over it, under a lock shared by every writer; the lines it does not
// change stay byte for byte (line ends, byte order mark and header included), and so does the
// file's mode. A value it changes is replaced whole, all its wrapped lines with it. A change that
// asked for a value the file holds but that cannot be read (or a UTF-16 file) writes nothing: the
// edit fails with kStatusRegistryCorrupt and one line told (setNoticeSink), and the file stays as
// it was. Readers (registry.h) never see half a file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace platform::registry {

// Results, in the status values of the platform's registration functions.
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022u);
constexpr int32_t kStatusRegistryCorrupt = static_cast<int32_t>(0xC000014Cu);
int32_t statusForErrno(int error);

// A hive file's text as keys and their entries (registry_entries.h), in file order, each entry
// kept as the bytes it was read from. Key paths are below the hive: a key the file names with its
// hive is the same key; keys of other hives, and a key line without its ']', are left as they are.
class HiveDocument {
 public:
  explicit HiveDocument(Hive hive, const std::string& text = "");
  std::string text() const;

  bool hasKey(const std::string& keyPath) const;
  // The value, nothing when absent. A value that is there but cannot be read (or is not of `type`,
  // when given) is nothing too, and the document is then not to be written (unreadable()).
  std::optional<Value> value(const std::string& keyPath, const std::string& name,
                             std::optional<ValueType> type = std::nullopt);
  // Creates the key when needed; replaces a value of the same name (case ignored).
  void setValue(const std::string& keyPath, const std::string& name, const Value& value);
  bool deleteValue(const std::string& keyPath, const std::string& name);
  // The key and every key below it.
  bool deleteKeyTree(const std::string& keyPath);
  // What a change asked for that cannot be read ("line 3: value ..."), or nothing.
  const std::optional<std::string>& unreadable() const { return unreadable_; }

 private:
  struct Entry {
    std::string bytes;                // as read (with its line end), or as written
    std::optional<std::string> name;  // a value's name, lower-cased
    std::optional<Value> value;       // a value's data, when it can be read
    size_t line = 0;                  // where it was read; 0 for one written
  };
  struct Section {
    std::string keyPath;  // as the file names it
    bool editable = true;  // false for a key line without its ']'
    Entry header;
    std::vector<Entry> entries;
  };
  // The section's key below the hive; nothing for another hive's key and a key line without ']'.
  std::optional<std::string> pathOf(const Section& section) const;
  Section* find(const std::string& keyPath);
  const Section* find(const std::string& keyPath) const;
  // The entry of a value in the key's sections, and the section that holds it.
  std::pair<Section*, std::vector<Entry>::iterator> findValue(const std::string& keyPath, const std::string& name);
  std::string& lastBytes();
  void endLine(std::string& bytes) const;

  Hive hive_;
  std::string lineEnd_ = "\n";  // as the file's first line ends
  std::vector<Entry> preamble_;
  std::vector<Section> sections_;
  std::optional<std::string> unreadable_;
};

// One value in the file's notation: "name"=...
std::string formatValueLine(const std::string& name, const Value& value);

// Reads, changes and replaces the hive file (created with mode 0644 when missing, with its folder).
int32_t editHiveFile(const std::string& path, Hive hive, const std::function<void(HiveDocument&)>& change);
int32_t editHive(Hive hive, const std::function<void(HiveDocument&)>& change);

}  // namespace platform::registry
