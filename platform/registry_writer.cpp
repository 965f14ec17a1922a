#include "platform/registry_writer.h"
#include "platform/registry_entries.h"
#include "platform/registry_text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::registry {
namespace {

using text::lower;
using text::pathInHive;
using text::trim;

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool isBelow(const std::string& keyPath, const std::string& ancestor) {
  std::string key = lower(keyPath);
  std::string top = lower(ancestor);
  return key == top || (key.size() > top.size() && key.compare(0, top.size(), top) == 0 && key[top.size()] == '\\');
}

std::mutex& writersMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

int32_t statusForErrno(int error) {
  switch (error) {
    case 0: return kStatusSuccess;
    case EACCES:
    case EPERM:
    case EROFS: return kStatusAccessDenied;
    default: return kStatusUnsuccessful;
  }
}

std::string formatValueLine(const std::string& name, const Value& value) {
  std::string line = (name.empty() ? std::string("@") : quote(name)) + "=";
  char digits[16];
  switch (value.type) {
    case ValueType::String: return line + quote(std::string(value.data.begin(), value.data.end()));
    case ValueType::Dword: {
      uint32_t number = 0;
      for (size_t i = 0; i < 4 && i < value.data.size(); ++i) number |= static_cast<uint32_t>(value.data[i]) << (8 * i);
      std::snprintf(digits, sizeof digits, "%08x", number);
      return line + "dword:" + digits;
    }
    case ValueType::Binary:
    case ValueType::MultiString: {
      line += value.type == ValueType::Binary ? "hex:" : "hex(7):";
      for (size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(digits, sizeof digits, i ? ",%02x" : "%02x", value.data[i]);
        line += digits;
      }
      return line;
    }
  }
  return line;
}

HiveDocument::HiveDocument(Hive hive, const std::string& text) : hive_(hive) {
  const size_t newline = text.find('\n');
  if (newline != std::string::npos && newline > 0 && text[newline - 1] == '\r') lineEnd_ = "\r\n";
  if (entries::isUtf16(text)) {
    unreadable_ = "it is UTF-16 text";
    preamble_.push_back(Entry{text, std::nullopt, std::nullopt, 1});
    return;
  }
  entries::Reader reader(text);
  for (entries::Entry read; reader.next(read);) {
    Entry entry{text.substr(read.begin, read.end - read.begin), std::nullopt, std::nullopt, read.line};
    if (read.kind == entries::Kind::Key || read.kind == entries::Kind::BadKey) {
      sections_.push_back(Section{read.key, read.kind == entries::Kind::Key, entry, {}});
      continue;
    }
    if (read.name) entry.name = lower(*read.name);
    if (read.kind == entries::Kind::Value) entry.value = entries::parseData(read.data);
    (sections_.empty() ? preamble_ : sections_.back().entries).push_back(std::move(entry));
  }
}

std::string HiveDocument::text() const {
  std::string out;
  for (const Entry& entry : preamble_) out += entry.bytes;
  for (const Section& section : sections_) {
    out += section.header.bytes;
    for (const Entry& entry : section.entries) out += entry.bytes;
  }
  return out;
}

std::optional<std::string> HiveDocument::pathOf(const Section& section) const {
  return section.editable ? pathInHive(section.keyPath, hive_) : std::nullopt;
}

HiveDocument::Section* HiveDocument::find(const std::string& keyPath) {
  for (Section& section : sections_) {
    std::optional<std::string> path = pathOf(section);
    if (path && lower(*path) == lower(keyPath)) return &section;
  }
  return nullptr;
}

const HiveDocument::Section* HiveDocument::find(const std::string& keyPath) const {
  return const_cast<HiveDocument*>(this)->find(keyPath);
}

// As the reader finds it: the first value of that name in any section of the key.
std::pair<HiveDocument::Section*, std::vector<HiveDocument::Entry>::iterator> HiveDocument::findValue(
    const std::string& keyPath, const std::string& name) {
  for (Section& section : sections_) {
    std::optional<std::string> path = pathOf(section);
    if (!path || lower(*path) != lower(keyPath)) continue;
    for (auto it = section.entries.begin(); it != section.entries.end(); ++it) {
      if (it->name == lower(name)) return {&section, it};
    }
  }
  return {nullptr, {}};
}

std::string& HiveDocument::lastBytes() {
  if (!sections_.empty()) {
    Section& last = sections_.back();
    return last.entries.empty() ? last.header.bytes : last.entries.back().bytes;
  }
  if (preamble_.empty()) preamble_.push_back(Entry{});
  return preamble_.back().bytes;
}

// A file's last line may have no line end: it gets one before anything is written after it.
void HiveDocument::endLine(std::string& bytes) const {
  if (!bytes.empty() && bytes.back() != '\n') bytes += lineEnd_;
}

bool HiveDocument::hasKey(const std::string& keyPath) const { return find(keyPath) != nullptr; }

std::optional<Value> HiveDocument::value(const std::string& keyPath, const std::string& name,
                                         std::optional<ValueType> type) {
  auto [section, entry] = findValue(keyPath, name);
  if (!section) return std::nullopt;
  if (entry->value && (!type || entry->value->type == *type)) return entry->value;
  if (!unreadable_) {
    unreadable_ = "line " + std::to_string(entry->line) + ": value \"" + name + "\" of key [" + section->keyPath +
                  "] cannot be read";
  }
  return std::nullopt;
}

void HiveDocument::setValue(const std::string& keyPath, const std::string& name, const Value& value) {
  Entry written{formatValueLine(name, value), lower(name), value, 0};
  auto [holder, existing] = findValue(keyPath, name);
  if (holder) {
    // Replaced whole, wrapped lines and all; its line end stays.
    const std::string& old = existing->bytes;
    written.bytes += old.substr(std::min(old.find_last_not_of("\r\n") + 1, old.size()));
    *existing = std::move(written);
    return;
  }
  written.bytes += lineEnd_;
  Section* section = find(keyPath);
  if (!section) {
    // A blank line ends the previous key, as exported files have it.
    if (!sections_.empty()) {
      Section& last = sections_.back();
      if (last.entries.empty() || !trim(last.entries.back().bytes).empty()) {
        endLine(lastBytes());
        last.entries.push_back(Entry{lineEnd_, std::nullopt, std::nullopt, 0});
      }
    }
    endLine(lastBytes());
    sections_.push_back(Section{keyPath, true, Entry{"[" + keyPath + "]" + lineEnd_, std::nullopt, std::nullopt, 0}, {}});
    section = &sections_.back();
  }
  auto position = section->entries.end();
  while (position != section->entries.begin() && trim((position - 1)->bytes).empty()) --position;
  endLine(position == section->entries.begin() ? section->header.bytes : (position - 1)->bytes);
  section->entries.insert(position, std::move(written));
}

bool HiveDocument::deleteValue(const std::string& keyPath, const std::string& name) {
  auto [section, entry] = findValue(keyPath, name);
  if (!section) return false;
  section->entries.erase(entry);
  return true;
}

bool HiveDocument::deleteKeyTree(const std::string& keyPath) {
  size_t before = sections_.size();
  for (auto it = sections_.begin(); it != sections_.end();) {
    std::optional<std::string> path = pathOf(*it);
    it = path && isBelow(*path, keyPath) ? sections_.erase(it) : it + 1;
  }
  return sections_.size() != before;
}

int32_t editHiveFile(const std::string& path, Hive hive, const std::function<void(HiveDocument&)>& change) {
  if (path.empty()) return statusForErrno(ENOENT);
  std::lock_guard<std::mutex> inProcess(writersMutex());
  const std::filesystem::path file(path);
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (error) return statusForErrno(error.value());
  // Writers of other processes: one lock file beside the hive.
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return statusForErrno(errno);
  if (::flock(lock, LOCK_EX) != 0) {
    int saved = errno;
    ::close(lock);
    return statusForErrno(saved);
  }
  struct Unlock {
    int fd;
    ~Unlock() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } unlock{lock};

  mode_t mode = 0644;
  std::string text;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
    std::ifstream in(path, std::ios::binary);
    if (!in) return statusForErrno(EACCES);
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
  } else if (errno != ENOENT) {
    return statusForErrno(errno);
  }
  HiveDocument document(hive, text);
  change(document);
  if (document.unreadable()) {
    text::tellNotice("Settings file " + path + " not changed: " + *document.unreadable());
    return kStatusRegistryCorrupt;
  }
  const std::string updated = document.text();

  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return statusForErrno(errno);
  bool written = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < updated.size();) {
    ssize_t n = ::write(fd, updated.data() + done, updated.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  int saved = written ? 0 : errno;
  if (written && ::fsync(fd) != 0) {
    saved = errno;
    written = false;
  }
  ::close(fd);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    saved = errno;
    written = false;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return statusForErrno(saved ? saved : EIO);
  }
  return kStatusSuccess;
}

int32_t editHive(Hive hive, const std::function<void(HiveDocument&)>& change) {
  return editHiveFile(hiveFile(hive), hive, change);
}

}  // namespace platform::registry
