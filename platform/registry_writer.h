#pragma once
// Changes to a hive file, for the few callers that register something (the provider's
// self-registration). A change reads the file, edits its keys and values, and replaces the file by
// a temporary file renamed over it, under a lock shared by every writer; values and lines it does
// not touch, and the file's mode, stay as they were. Readers (registry.h) never see half a file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace platform::registry {

// Results, in the status values of the platform's registration functions.
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022u);
int32_t statusForErrno(int error);

// A hive file's text as keys and value lines, in file order. Key paths are below the hive: a key
// the file names with its hive is the same key; keys of other hives are left as they are.
class HiveDocument {
 public:
  explicit HiveDocument(Hive hive, const std::string& text = "");
  std::string text() const;

  bool hasKey(const std::string& keyPath) const;
  std::optional<Value> value(const std::string& keyPath, const std::string& name) const;
  // Creates the key when needed; replaces a value of the same name (case ignored).
  void setValue(const std::string& keyPath, const std::string& name, const Value& value);
  bool deleteValue(const std::string& keyPath, const std::string& name);
  // The key and every key below it.
  bool deleteKeyTree(const std::string& keyPath);

 private:
  struct Section {
    std::string keyPath;
    std::vector<std::string> lines;
  };
  Section* find(const std::string& keyPath);
  const Section* find(const std::string& keyPath) const;

  Hive hive_;
  std::vector<std::string> preamble_;
  std::vector<Section> sections_;
};

// One value in the file's notation: "name"=...
std::string formatValueLine(const std::string& name, const Value& value);

// Reads, changes and replaces the hive file (created with mode 0644 when missing, with its folder).
int32_t editHiveFile(const std::string& path, Hive hive, const std::function<void(HiveDocument&)>& change);
int32_t editHive(Hive hive, const std::function<void(HiveDocument&)>& change);

}  // namespace platform::registry
