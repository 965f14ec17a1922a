#include "card/SsoCacheFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "common/Logging.h"
#include "platform/dpapi.h"
#include "platform/elevation.h"
#include "platform/paths.h"

namespace ssocache {
namespace {

constexpr const char* kDescription = "Velqor SSO";
constexpr off_t kMaxFileSize = 4096;

// The folder exists (made when missing) and only this user can reach into it.
bool safeFolder(const std::string& where) {
  if (where.empty() || !platform::paths::makeFolders(where, 0700)) return false;
  struct stat info {};
  if (::lstat(where.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    logError("SSO cache: cache folder is not private to this user: " + where);
    return false;
  }
  return true;
}

bool writeAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string folder() {
  std::string base = platform::paths::localDataFolder();
  return base.empty() ? std::string() : base + "/Velqor/sso_cache";
}

std::string fileName(const std::string& serial) {
  std::string kept;
  for (char c : serial) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) kept.push_back(c);
    if (c == '-') kept.push_back(c);
  }
  return kept.empty() ? std::string() : kept + ".bin";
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
  const std::string target = path(serial);
  if (target.empty() || !safeFolder(folder())) return;
  std::optional<Bytes> blob = platform::dpapi::protect(hash, kDescription, serial);
  if (!blob) {
    logError("SSO cache: CryptProtectData failed");
    return;
  }
  std::string temporary = folder() + "/." + fileName(serial) + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    logError("SSO cache: failed to create cache file");
    return;
  }
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, *blob) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    logError("SSO cache: failed to write cache file");
    return;
  }
  logDebug("SSO cache: PIN hash saved for " + serial);
}

Bytes load(const std::string& serial) {
  if (platform::elevation::isElevated()) return {};
  const std::string source = path(serial);
  if (source.empty()) return {};
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    struct stat link {};
    if (::lstat(source.c_str(), &link) == 0) ::unlink(source.c_str());  // a link or unreadable entry
    return {};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 07777) != 0600 || info.st_size < 1 || info.st_size > kMaxFileSize) {
    ::close(fd);
    ::unlink(source.c_str());
    return {};
  }
  Bytes blob(static_cast<size_t>(info.st_size));
  ssize_t n = ::read(fd, blob.data(), blob.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(blob.size())) return {};
  std::optional<Bytes> plain = platform::dpapi::unprotect(blob, kDescription, serial);
  if (!plain) {
    logError("SSO cache: CryptUnprotectData failed — deleting stale cache");
    ::unlink(source.c_str());
    return {};
  }
  logDebug("SSO cache: PIN hash loaded for " + serial);
  Bytes hash = *plain;
  OPENSSL_cleanse(plain->data(), plain->size());
  return hash;
}

bool remove(const std::string& serial) {
  const std::string target = path(serial);
  if (target.empty() || ::unlink(target.c_str()) != 0) return false;
  logDebug("SSO cache: deleted cache file for " + serial);
  return true;
}

}  // namespace ssocache
