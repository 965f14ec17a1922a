#include "platform/registry.h"
#include "platform/registry_text.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/environment.h"
#include "platform/paths.h"

namespace platform::registry {
namespace {

using text::hiveName;
using text::keyName;
using text::lower;
using text::pathInHive;
using text::trim;

std::atomic<NoticeSink> noticeSink{nullptr};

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
    std::string digits = trim(data.substr(6));
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    char* end = nullptr;
    unsigned long number = std::strtoul(digits.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    value.type = ValueType::Dword;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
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
      char* end = nullptr;
      unsigned long byte = std::strtoul(item.c_str(), &end, 16);
      if (*end != '\0' || byte > 0xFF || item.size() > 2) return std::nullopt;
      value.data.push_back(static_cast<uint8_t>(byte));
    }
    return value;
  }
  return std::nullopt;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The identity of a file's current content as far as stat tells it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// What a hive file held at one stamp, and the values already looked up in it.
struct HiveCacheEntry {
  FileStamp stamp;
  std::string text;
  std::map<std::string, std::optional<Value>> values;  // by key path and value name
};

// What the reader leaves unread in a hive file's text, a line each, for whoever set up the file.
std::vector<std::string> unreadParts(const std::string& path, Hive hive, const std::string& regText) {
  if (regText.rfind("\xFF\xFE", 0) == 0 || regText.rfind("\xFE\xFF", 0) == 0) {
    return {"Settings file " + path + " not read: it is UTF-16 text; save it as UTF-8"};
  }
  std::vector<std::string> parts;
  std::stringstream lines(regText);
  for (std::string line; std::getline(lines, line);) {
    std::optional<std::string> key = keyName(trim(line));
    if (key && !pathInHive(*key, hive)) {
      parts.push_back("Settings file " + path + ": key [" + *key + "] skipped, the file holds " + hiveName(hive));
    }
  }
  return parts;
}

void tellUnreadParts(const std::string& path, Hive hive, const std::string& regText) {
  NoticeSink sink = noticeSink.load();
  if (!sink) return;
  for (const std::string& line : unreadParts(path, hive, regText)) sink(line);
}

// Values are looked up for every log line, so a hive's text and the values found in it are kept
// while the file is unchanged: a stat per lookup instead of reading and parsing the file. Any
// change to the file (new content, replaced file) is seen at the next lookup.
std::optional<Value> lookup(const std::string& path, Hive hive, const std::string& keyPath,
                            const std::string& valueName) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileStamp stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  const std::string name = keyPath + '\n' + valueName;
  // Reached by every log line, also from threads still running while the process exits: never
  // destroyed.
  static std::mutex& guard = *new std::mutex;
  static auto& cache = *new std::map<std::string, HiveCacheEntry>;
  // File times come from a coarse clock: a file changed within the last seconds could change again
  // without a new stamp, so only a file that has been quiet for a while is served from the cache.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool settled = now.tv_sec - info.st_mtim.tv_sec > 2;
  if (settled) {
    std::lock_guard<std::mutex> hold(guard);
    auto found = cache.find(path);
    if (found != cache.end() && found->second.stamp == stamp) {
      HiveCacheEntry& entry = found->second;
      auto value = entry.values.find(name);
      if (value != entry.values.end()) return value->second;
      return entry.values[name] = findValue(entry.text, hive, keyPath, valueName);
    }
  }
  std::string text = readFile(path);
  std::optional<Value> value = findValue(text, hive, keyPath, valueName);
  bool newText = false;
  {
    std::lock_guard<std::mutex> hold(guard);
    HiveCacheEntry& entry = cache[path];
    newText = entry.text != text;
    if (!(entry.stamp == stamp) || newText) entry = HiveCacheEntry{stamp, text, {}};
    entry.values[name] = value;
  }
  // Told once the text is kept, and outside the lock: the sink logs, and logging looks up its
  // level in this very file, which then finds nothing new to tell.
  if (newText) tellUnreadParts(path, hive, text);
  return value;
}

std::string configHome() {
  std::string xdg = environment::pathValue("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = paths::homeFolder();
  if (!home.empty()) return home + "/.config";
  return paths::tempFolder();
}

}  // namespace

std::string hiveFile(Hive hive) {
  const char* name = hive == Hive::LocalMachine ? "HKLM.reg" : "HKCU.reg";
  std::string dir = environment::pathValue("VELQOR_REGISTRY_DIR");
  if (!dir.empty()) return dir + "/" + name;
  if (hive == Hive::LocalMachine) return std::string("/etc/velqor/") + name;
  const std::string home = configHome();
  return home.empty() ? std::string() : home + "/velqor/" + name;  // no per-user folder known: no hive
}

void setNoticeSink(NoticeSink sink) { noticeSink.store(sink); }

std::optional<Value> findValue(const std::string& regText, Hive hive, const std::string& keyPath,
                               const std::string& valueName) {
  const std::string wantedKey = lower(keyPath);
  const std::string wantedName = lower(valueName);
  bool inKey = false;
  std::stringstream lines(regText);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      std::optional<std::string> key = keyName(line);
      std::optional<std::string> path = key ? pathInHive(*key, hive) : std::nullopt;
      inKey = path && lower(*path) == wantedKey;
      continue;
    }
    if (!inKey) continue;
    std::string name;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;  // the key's default value has an empty name
    } else {
      auto quoted = readQuoted(line, pos);
      if (!quoted) continue;
      name = *quoted;
    }
    if (lower(name) != wantedName) continue;
    size_t equals = line.find('=', pos);
    if (equals == std::string::npos) return std::nullopt;
    return parseData(trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

std::optional<Value> read(Hive hive, const std::string& keyPath, const std::string& valueName) {
  return lookup(hiveFile(hive), hive, keyPath, valueName);
}

std::optional<std::string> readString(Hive hive, const std::string& keyPath, const std::string& valueName) {
  auto value = read(hive, keyPath, valueName);
  if (!value || value->type != ValueType::String) return std::nullopt;
  return std::string(value->data.begin(), value->data.end());
}

std::optional<uint32_t> readDword(Hive hive, const std::string& keyPath, const std::string& valueName) {
  auto value = read(hive, keyPath, valueName);
  if (!value || value->type != ValueType::Dword || value->data.size() != 4) return std::nullopt;
  uint32_t number = 0;
  for (int i = 3; i >= 0; --i) number = (number << 8) | value->data[i];
  return number;
}

std::string stringSetting(Hive hive, const std::string& keyPath, const std::string& valueName,
                          const std::string& defaultValue) {
  return readString(hive, keyPath, valueName).value_or(defaultValue);
}

Value multiStringValue(const std::vector<std::string>& texts) {
  Value value;
  value.type = ValueType::MultiString;
  for (const std::string& text : texts) {
    for (unsigned char c : text) value.data.insert(value.data.end(), {c, 0});
    value.data.insert(value.data.end(), {0, 0});
  }
  value.data.insert(value.data.end(), {0, 0});
  return value;
}

std::vector<std::string> multiStrings(const Value& value) {
  std::vector<std::string> texts;
  std::string current;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (unit == 0) {
      if (current.empty()) break;
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(unit & 0xFF));
    }
  }
  if (!current.empty()) texts.push_back(current);
  return texts;
}

}  // namespace platform::registry
