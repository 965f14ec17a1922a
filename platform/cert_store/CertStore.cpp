/*
 * Keeps a per-user certificate store as a folder of files. Each entry is a .der file with the
 * certificate and a .json sidecar with its details, both named by the certificate's thumbprint.
 * open creates the folder and checks it, and add runs open before writing. add writes the sidecar
 * before the DER, and remove deletes the DER first. enumerate lists entries only through their DER
 * files, so an entry that is half written or half removed is never listed. readEntry checks each
 * listed file again against its name before returning it.
 */
#include "platform/cert_store/CertStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "common/Logging.h"
#include "common/Utils.h"
#include "platform/cert_store/CertificateNames.h"
#include "platform/cert_store/Sidecar.h"
#include "platform/paths.h"

namespace platform::cert_store {
namespace {

// Only exactly 40 uppercase hex digits pass, so a name with lowercase letters or a path separator
// is neither listed nor removed.
bool isThumbprint(const std::string& text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Writes through a temporary file in the same folder and renames it over the target.
bool writeAtomically(const std::string& path, const std::string& content, std::string& error) {
  static std::atomic<unsigned> sequence{0};
  // The process id together with a counter shared by all threads keeps concurrent writers from
  // sharing a temporary name.
  std::string temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  // Loops over short writes and retries after EINTR. A write of zero bytes counts as a failure, so
  // the loop cannot spin forever.
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // fsync runs before the rename, so the name never points at a file whose content has not reached
  // the disk.
  ok = ok && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  // close always runs, and its failure also fails the write.
  ok = (::close(fd) == 0) && ok;
  // On any failure the temporary file is deleted and the target is not touched, so an earlier
  // entry of the same name survives.
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string CertStore::userStoreFolder(const std::string& storeName) {
  return paths::localDataFolder() + "/velqor/certstore/" + storeName;
}

// The trailing slash is dropped so that folder_ + "/" + name has a single separator.
CertStore::CertStore(std::string folder) : folder_(paths::withoutTrailingSlash(std::move(folder))) {}

bool CertStore::open(std::string& error) {
  if (!paths::makeFolders(folder_, 0700)) {
    error = "cannot create the certificate store " + folder_;
    return false;
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test. The
  // folder must also belong to the effective user.
  if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    error = "the certificate store " + folder_ + " is not a folder of ours";
    return false;
  }
  if ((info.st_mode & 0777) != 0700) ::chmod(folder_.c_str(), 0700);
  return true;
}

bool CertStore::add(const std::vector<uint8_t>& der, const std::optional<KeyProvider>& keyProvider,
                    const std::string& addedBy, const std::string& tokenSerial, std::string& error) {
  if (!isCertificate(der)) {
    error = "not a certificate";
    return false;
  }
  if (!open(error)) return false;
  // The name comes from the content, so adding the same certificate again writes over its own
  // entry.
  std::string name = thumbprint(der);
  std::string base = folder_ + "/" + name;
  // The sidecar goes first: a DER file is only ever listed with a complete sidecar beside it.
  return writeAtomically(base + ".json", sidecarText(simpleDisplayName(der), keyProvider, addedBy, tokenSerial),
                         error) &&
         writeAtomically(base + ".der", std::string(der.begin(), der.end()), error);
}

std::optional<Entry> CertStore::readEntry(const std::string& name) const {
  std::string base = folder_ + "/" + name;
  Utils utils;
  Entry entry;
  entry.thumbprint = name;
  // Empty stands for unreadable as well as for too large: either way the name does not match.
  entry.der = utils.readFile(base + ".der");
  // Catches a DER file whose content does not hash to its name, whether it was changed, truncated
  // or could not be read.
  if (thumbprint(entry.der) != name || !isCertificate(entry.der)) {
    logError("Certificate store: damaged entry " + base + ".der skipped");
    return std::nullopt;
  }
  std::vector<unsigned char> sidecar = utils.readFile(base + ".json");
  if (!parseSidecar(std::string(sidecar.begin(), sidecar.end()), entry)) {
    logError("Certificate store: damaged sidecar " + base + ".json skipped");
    return std::nullopt;
  }
  return entry;
}

std::vector<Entry> CertStore::enumerate() const {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(folder_.c_str())) {
    while (dirent* item = ::readdir(folder)) {
      std::string file = item->d_name;
      // 44 is the 40-character thumbprint plus ".der", so temporary and sidecar files are never
      // listed.
      if (file.size() == 44 && file.compare(40, 4, ".der") == 0 && isThumbprint(file.substr(0, 40)))
        names.push_back(file.substr(0, 40));
    }
    ::closedir(folder);
  }
  // Sorted so that the order does not depend on the order readdir returns.
  std::sort(names.begin(), names.end());
  std::vector<Entry> entries;
  for (const std::string& name : names) {
    if (std::optional<Entry> entry = readEntry(name)) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool CertStore::remove(const std::string& name, std::string& error) {
  if (!isThumbprint(name)) {
    error = "not a thumbprint: " + name;
    return false;
  }
  std::string base = folder_ + "/" + name;
  // The DER file goes first, so a half-done removal leaves no listed entry behind.
  if (::unlink((base + ".der").c_str()) != 0) {
    error = "cannot delete " + base + ".der: " + std::strerror(errno);
    return false;
  }
  ::unlink((base + ".json").c_str());
  return true;
}

}  // namespace platform::cert_store
