#include "card/SsoCacheFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "card/SsoCacheFileFolder.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "platform/cng/Random.h"
#include "platform/dpapi.h"
#include "platform/elevation.h"
#include "platform/paths.h"

namespace ssocache {
namespace {

constexpr const char* kDescription = "Velqor SSO";
constexpr off_t kMaxFileSize = 4096;
constexpr size_t kMaxSerialLength = 100;  // its hex name stays within a file name's 255 bytes

std::atomic<bool> clockOverridden{false};
std::atomic<int64_t> clockOverride{0};

int64_t now() { return clockOverridden.load() ? clockOverride.load() : static_cast<int64_t>(std::time(nullptr)); }

bool withinWindow(int64_t createdAt) {
  const int64_t age = now() - createdAt;
  return age >= 0 && age < static_cast<int64_t>(kWindowSeconds);
}

// Where no kernel keyring can be used: the hashes of this process, never written anywhere.
struct MemoryEntry {
  secure::SecureBytes hash;
  int64_t createdAt = 0;
};
std::mutex memoryGuard;
std::map<std::string, MemoryEntry>& memory() {
  static auto* entries = new std::map<std::string, MemoryEntry>();  // outlives other statics' users
  return *entries;
}

bool useMemoryOnly() {
  if (platform::dpapi::keyringAvailable()) return false;
  static std::once_flag told;
  std::call_once(told, [] { logError("SSO cache: no kernel keyring available — the cache is kept in memory only"); });
  return true;
}

// The cache folder, reached without following anybody else's link (card/SsoCacheFileFolder.h)
// and checked through the open descriptors, so that every file operation goes through the folder
// that passed the checks.
class CheckedFolder {
 public:
  explicit CheckedFolder(bool create) {
    const std::string data = platform::paths::localDataFolder();
    if (data.empty()) return;
    folders_ = openCacheFolders(data, create);
  }

  bool usable() const { return static_cast<bool>(folders_.cache); }
  int fd() const { return folders_.cache.get(); }
  bool unlink(const std::string& name) const { return usable() && ::unlinkat(fd(), name.c_str(), 0) == 0; }
  // The folder above, where earlier versions kept their key file.
  int velqorFd() const { return folders_.velqor.get(); }

 private:
  CacheFolders folders_;
};

bool writeAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string temporaryName(const std::string& name) {
  uint8_t random[8] = {};
  if (!platform::cng::randomBytes(random, sizeof random)) return "";
  static const char* const kHex = "0123456789abcdef";
  std::string text = "." + name + ".";
  for (uint8_t b : random) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

void saveInMemory(const std::string& serial, const Bytes& hash) {
  std::lock_guard<std::mutex> hold(memoryGuard);
  MemoryEntry& entry = memory()[serial];
  entry.hash.assign(hash.begin(), hash.end());
  entry.createdAt = now();
}

Bytes loadFromMemory(const std::string& serial) {
  std::lock_guard<std::mutex> hold(memoryGuard);
  auto found = memory().find(serial);
  if (found == memory().end()) return {};
  if (!withinWindow(found->second.createdAt)) {
    memory().erase(found);
    return {};
  }
  return Bytes(found->second.hash.begin(), found->second.hash.end());
}

bool removeFromMemory(const std::string& serial) {
  std::lock_guard<std::mutex> hold(memoryGuard);
  return memory().erase(serial) > 0;
}

bool hexName(const std::string& name) {
  const size_t stem = name.size() - 4;
  if (name.size() <= 4 || name.compare(stem, 4, ".bin") != 0 || stem % 2 != 0) return false;
  return name.find_first_not_of("0123456789ABCDEF") == stem;
}

// Whether a file with the name of a current one holds a blob of an earlier version: earlier
// versions named files after the serial's letters and digits, which for a serial of capital hex
// digits is such a name too. Only a regular file is read, and a file replaced since it was read
// is not taken for the one read.
bool holdsEarlierBlob(const CheckedFolder& where, const std::string& name) {
  const int fd = ::openat(where.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat opened {};
  uint8_t head[8] = {};
  ssize_t got = -1;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) got = ::read(fd, head, sizeof head);
  ::close(fd);
  struct stat now {};
  if (got < 0 || ::fstatat(where.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    return false;
  }
  return !platform::dpapi::isCurrentFormat(head, static_cast<size_t>(got));
}

// Files of earlier versions (named after the letters and digits of the serial, protected by a key
// that lay on disk) are deleted: they would open offline with a copy of that key.
void removeEarlierFiles(const CheckedFolder& where) {
  int fd = ::dup(where.fd());
  DIR* entries = fd < 0 ? nullptr : ::fdopendir(fd);
  if (entries == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::string> earlier;
  while (dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
    if (!hexName(name) || holdsEarlierBlob(where, name)) earlier.push_back(name);
  }
  ::closedir(entries);
  for (const std::string& name : earlier) where.unlink(name);
}

// The folders this process has swept on a load (a write sweeps every time).
std::mutex sweptGuard;
std::set<std::string>& sweptFolders() {
  static auto* folders = new std::set<std::string>();  // outlives other statics' users
  return *folders;
}

// The first load in a process sweeps as a write does: a program that only reads the cache must
// not leave what earlier versions left either.
void removeEarlierFilesOnce() {
  const std::string where = folder();
  if (where.empty()) return;
  {
    std::lock_guard<std::mutex> hold(sweptGuard);
    if (!sweptFolders().insert(where).second) return;
  }
  CheckedFolder checked(false);
  platform::dpapi::removeEarlierKeyFile(checked.velqorFd());
  if (checked.usable()) removeEarlierFiles(checked);
}

void writeFile(const std::string& serial, const Bytes& hash) {
  CheckedFolder where(true);
  if (!where.usable()) return;
  platform::dpapi::removeEarlierKeyFile(where.velqorFd());
  removeEarlierFiles(where);
  std::optional<Bytes> blob = platform::dpapi::protect(hash, kDescription, serial, now(), kWindowSeconds);
  if (!blob) {
    logError("SSO cache: CryptProtectData failed");
    return;
  }
  const std::string name = fileName(serial);
  const std::string temporary = temporaryName(name);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = temporary.empty() ? -1 : ::openat(where.fd(), temporary.c_str(), flags, 0600);
  if (fd < 0) {
    logError("SSO cache: failed to create cache file");
    return;
  }
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, *blob) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::renameat(where.fd(), temporary.c_str(), where.fd(), name.c_str()) != 0) {
    where.unlink(temporary);
    logError("SSO cache: failed to write cache file");
    return;
  }
  logDebug("SSO cache: PIN hash saved for " + serial);
}

Bytes readFile(const std::string& serial) {
  CheckedFolder where(false);
  if (!where.usable()) return {};
  const std::string name = fileName(serial);
  int fd = ::openat(where.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    struct stat link {};  // a link or an unreadable entry goes
    if (::fstatat(where.fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) where.unlink(name);
    return {};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 07777) != 0600 || info.st_size < 1 || info.st_size > kMaxFileSize) {
    ::close(fd);
    where.unlink(name);
    return {};
  }
  Bytes blob(static_cast<size_t>(info.st_size));
  secure::WipeOnExit wipeBlob{&blob};
  const bool complete = readAll(fd, blob);
  ::close(fd);
  if (!complete) return {};
  std::optional<platform::dpapi::Opened> opened = platform::dpapi::unprotect(blob, kDescription, serial);
  if (!opened) {
    logError("SSO cache: CryptUnprotectData failed — deleting stale cache");
    where.unlink(name);
    return {};
  }
  if (!withinWindow(opened->createdAt)) {
    logDebug("SSO cache: cache file for " + serial + " is past its window — deleted");
    where.unlink(name);
    return {};
  }
  logDebug("SSO cache: PIN hash loaded for " + serial);
  return opened->secret;
}

}  // namespace

std::string folder() {
  std::string base = platform::paths::localDataFolder();
  return base.empty() ? std::string() : base + "/Velqor/sso_cache";
}

std::string fileName(const std::string& serial) {
  if (serial.empty() || serial.size() > kMaxSerialLength) return "";
  static const char* const kHex = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : serial) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0x0F]);
  }
  return name + ".bin";
}

std::string path(const std::string& serial) {
  std::string where = folder();
  std::string name = fileName(serial);
  return where.empty() || name.empty() ? std::string() : where + "/" + name;
}

void save(const std::string& serial, const Bytes& hash) {
  if (platform::elevation::isElevated()) {
    logDebug("SSO cache: skipping file write — process is elevated");
    return;
  }
  if (fileName(serial).empty()) return;
  if (useMemoryOnly()) {
    saveInMemory(serial, hash);
    return;
  }
  writeFile(serial, hash);
}

Bytes load(const std::string& serial) {
  // Elevated processes keep off the user's files altogether, the old ones included.
  if (platform::elevation::isElevated() || fileName(serial).empty()) return {};
  removeEarlierFilesOnce();
  if (useMemoryOnly()) return loadFromMemory(serial);
  return readFile(serial);
}

bool remove(const std::string& serial) {
  if (fileName(serial).empty()) return false;
  const bool inMemory = removeFromMemory(serial);
  CheckedFolder where(false);
  if (!where.unlink(fileName(serial))) return inMemory;
  logDebug("SSO cache: deleted cache file for " + serial);
  return true;
}

void setClockOverride(std::optional<int64_t> secondsSinceEpoch) {
  clockOverride.store(secondsSinceEpoch.value_or(0));
  clockOverridden.store(secondsSinceEpoch.has_value());
}

}  // namespace ssocache
