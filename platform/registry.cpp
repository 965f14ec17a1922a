#include "platform/registry.h"
#include "platform/registry_text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/environment.h"
#include "platform/once_per_process.h"
#include "platform/paths.h"
#include "platform/registry_entries.h"

namespace platform::registry {
namespace {

using entries::Kind;
using text::hiveName;
using text::lower;
using text::pathInHive;

std::atomic<NoticeSink> noticeSink{nullptr};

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

// The text of a hive file and the stamp of what was read.
std::string readFile(const std::string& path, FileStamp& stamp) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat info {};
  if (::fstat(fd, &info) == 0) stamp = FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// What a hive file held at one stamp, and the values already looked up in it.
struct HiveCacheEntry {
  FileStamp stamp;
  std::string text;
  std::map<std::string, std::optional<Value>> values;  // by key path and value name
};

// "1 line", "2 lines".
std::string counted(size_t number, const char* one, const char* many) {
  return std::to_string(number) + " " + (number == 1 ? one : many);
}

// What the reader leaves unread in a hive file's text, for whoever set up the file: one line that
// names the first such part and counts them all; empty when the file is read whole. The lines of a
// skipped key (another hive's, or one without its ']') are skipped with it.
std::string unreadNotice(const std::string& path, Hive hive, const std::string& regText) {
  const std::string file = "Settings file " + path;
  if (entries::isUtf16(regText)) return file + " not read: it is UTF-16 text; save it as UTF-8";
  std::string first;
  size_t otherHiveKeys = 0;
  size_t unreadLines = 0;
  enum class Open { None, Read, Skipped } open = Open::None;
  entries::Reader reader(regText);
  for (entries::Entry entry; reader.next(entry);) {
    std::string what;
    if (entry.kind == Kind::Key) {
      open = pathInHive(entry.key, hive) ? Open::Read : Open::Skipped;
      if (open == Open::Read) continue;
      ++otherHiveKeys;
      what = ": key [" + entry.key + "] skipped, the file holds " + hiveName(hive);
    } else if (entry.kind == Kind::BadKey || entry.kind == Kind::BadLine) {
      if (entry.kind == Kind::BadKey) open = Open::Skipped;
      ++unreadLines;
      what = std::string(" not read: ") + entry.problem;
    } else if (entry.kind == Kind::Value || entry.kind == Kind::BadValue) {
      if (open == Open::Skipped || (open == Open::Read && entry.kind == Kind::Value && entries::parseData(entry.data))) {
        continue;
      }
      ++unreadLines;
      what = std::string(" not read: ") + (entry.kind == Kind::BadValue ? entry.problem
                                           : open == Open::None    ? "a value outside any key"
                                                                   : "a value whose data cannot be read");
    } else {
      continue;
    }
    if (first.empty()) first = file + ": line " + std::to_string(entry.line) + what;
  }
  if (otherHiveKeys + unreadLines <= 1) return first;
  std::string total = "; in all";
  if (otherHiveKeys) total += " " + counted(otherHiveKeys, "key of another hive", "keys of other hives") + " skipped";
  if (otherHiveKeys && unreadLines) total += " and";
  if (unreadLines) total += " " + counted(unreadLines, "line", "lines") + " not read";
  return first + total;
}

// Told once per process and version of the file, whichever copy of this code in the process reads
// it first (once_per_process.h). A version is known by its stamp, not its bytes: the mark's name is
// public, and a fingerprint of the bytes would let anyone test guesses at a password in the file.
void tellUnreadParts(const std::string& path, const FileStamp& stamp, Hive hive, const std::string& regText) {
  NoticeSink sink = noticeSink.load();
  if (!sink) return;
  const std::string notice = unreadNotice(path, hive, regText);
  char identity[128];
  std::snprintf(identity, sizeof identity, "\n%lu:%lu:%lld:%lld.%09ld", static_cast<unsigned long>(stamp.device),
                static_cast<unsigned long>(stamp.inode), static_cast<long long>(stamp.size),
                static_cast<long long>(stamp.modified.tv_sec), stamp.modified.tv_nsec);
  if (!notice.empty() && once_per_process::firstTime("settings notice\n" + path + identity)) sink(notice);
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
  std::string text = readFile(path, stamp);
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
  if (newText) tellUnreadParts(path, stamp, hive, text);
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

void text::tellNotice(const std::string& line) {
  if (NoticeSink sink = noticeSink.load()) sink(line);
}

std::optional<Value> findValue(const std::string& regText, Hive hive, const std::string& keyPath,
                               const std::string& valueName) {
  const std::string wantedKey = lower(keyPath);
  const std::string wantedName = lower(valueName);
  bool inKey = false;
  entries::Reader reader(regText);
  for (entries::Entry entry; reader.next(entry);) {
    if (entry.kind == Kind::Key || entry.kind == Kind::BadKey) {
      std::optional<std::string> path = entry.kind == Kind::Key ? pathInHive(entry.key, hive) : std::nullopt;
      inKey = path && lower(*path) == wantedKey;
    } else if (inKey && entry.name && lower(*entry.name) == wantedName) {
      return entry.kind == Kind::Value ? entries::parseData(entry.data) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Value> read(Hive hive, const std::string& keyPath, const std::string& valueName) {
  return lookup(hiveFile(hive), hive, keyPath, valueName);
}

std::optional<std::string> readString(Hive hive, const std::string& keyPath, const std::string& valueName) {
  auto value = read(hive, keyPath, valueName);
  if (!value || value->type != ValueType::String) return std::nullopt;
  std::optional<std::u16string> text = textOf(*value);
  return text ? text::utf8FromUtf16(*text) : std::nullopt;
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

}  // namespace platform::registry
