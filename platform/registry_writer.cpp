#include "platform/registry_writer.h"
#include "platform/registry_text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::registry {
namespace {

using text::keyName;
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

// The value name of a value line, lower-cased; empty for "@" and for lines that are not values.
std::optional<std::string> lineName(const std::string& rawLine) {
  std::string line = trim(rawLine);
  if (line.empty() || line[0] == ';') return std::nullopt;
  if (line[0] == '@') return std::string();
  if (line[0] != '"') return std::nullopt;
  std::string name;
  for (size_t pos = 1; pos < line.size(); ++pos) {
    if (line[pos] == '\\' && pos + 1 < line.size()) {
      name.push_back(line[++pos]);
    } else if (line[pos] == '"') {
      return lower(name);
    } else {
      name.push_back(line[pos]);
    }
  }
  return std::nullopt;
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
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::optional<std::string> key = keyName(trim(line))) {
      sections_.push_back({*key, {}});
    } else if (sections_.empty()) {
      preamble_.push_back(line);
    } else {
      sections_.back().lines.push_back(line);
    }
  }
}

std::string HiveDocument::text() const {
  std::string out;
  for (const std::string& line : preamble_) out += line + "\n";
  for (const Section& section : sections_) {
    out += "[" + section.keyPath + "]\n";
    for (const std::string& line : section.lines) out += line + "\n";
  }
  return out;
}

HiveDocument::Section* HiveDocument::find(const std::string& keyPath) {
  for (Section& section : sections_) {
    std::optional<std::string> path = pathInHive(section.keyPath, hive_);
    if (path && lower(*path) == lower(keyPath)) return &section;
  }
  return nullptr;
}

const HiveDocument::Section* HiveDocument::find(const std::string& keyPath) const {
  return const_cast<HiveDocument*>(this)->find(keyPath);
}

bool HiveDocument::hasKey(const std::string& keyPath) const { return find(keyPath) != nullptr; }

std::optional<Value> HiveDocument::value(const std::string& keyPath, const std::string& name) const {
  return findValue(text(), hive_, keyPath, name);
}

void HiveDocument::setValue(const std::string& keyPath, const std::string& name, const Value& value) {
  Section* section = find(keyPath);
  if (!section) {
    // A blank line ends the previous key, as exported files have it.
    if (!sections_.empty() && (sections_.back().lines.empty() || !trim(sections_.back().lines.back()).empty())) {
      sections_.back().lines.push_back("");
    }
    sections_.push_back({keyPath, {}});
    section = &sections_.back();
  }
  std::string line = formatValueLine(name, value);
  for (std::string& existing : section->lines) {
    if (lineName(existing) == lower(name)) {
      existing = line;
      return;
    }
  }
  auto position = section->lines.end();
  while (position != section->lines.begin() && trim(*(position - 1)).empty()) --position;
  section->lines.insert(position, line);
}

bool HiveDocument::deleteValue(const std::string& keyPath, const std::string& name) {
  Section* section = find(keyPath);
  if (!section) return false;
  for (auto it = section->lines.begin(); it != section->lines.end(); ++it) {
    if (lineName(*it) == lower(name)) {
      section->lines.erase(it);
      return true;
    }
  }
  return false;
}

bool HiveDocument::deleteKeyTree(const std::string& keyPath) {
  size_t before = sections_.size();
  for (auto it = sections_.begin(); it != sections_.end();) {
    std::optional<std::string> path = pathInHive(it->keyPath, hive_);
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
