/*
 * Keeps the record as empty files in the lock folder: one entry file per own-folder suffix, named
 * with a fixed prefix, and one marker file meaning the record is whole. settle writes every entry
 * before the marker, so a marker only ever follows a complete set of entries.
 */
#include "platform/lock/lock_folder_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::lock_folder::record {
namespace {

// Names no lock name maps to (lock names start with a letter).
constexpr char kWhole[] = ".own-folders-recorded";
constexpr char kEntry[] = ".own-folder.";
constexpr size_t kSuffixLength = 6;

bool madeEmpty(int folder, const std::string& name) {
  // Without O_EXCL an entry already there counts as made, so recording a suffix twice succeeds;
  // O_NOFOLLOW refuses a link in its place.
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool aFileIn(int folder, const char* name) {
  struct stat info {};
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool settled(int folder) { return aFileIn(folder, kWhole); }

std::vector<std::string> suffixes(int folder) {
  std::vector<std::string> found;
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return found;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return found;
  }
  const std::string prefix = kEntry;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    // Only names of the 12-character prefix plus 6 suffix characters, 18 in all, count.
    if (name.size() == prefix.size() + kSuffixLength && name.compare(0, prefix.size(), prefix) == 0) {
      found.push_back(name.substr(prefix.size()));
    }
  }
  ::closedir(entries);
  return found;
}

bool add(int folder, const std::string& suffix) {
  // A suffix of another length or holding '/' is refused, so an entry cannot name anything outside
  // the folder.
  return suffix.size() == kSuffixLength && suffix.find('/') == std::string::npos &&
         madeEmpty(folder, kEntry + suffix);
}

bool settle(int folder, const std::vector<std::string>& suffixes) {
  for (const std::string& suffix : suffixes) {
    // Stopping at the first failure leaves the marker unmade, so a later process lists /tmp again.
    if (!add(folder, suffix)) return false;
  }
  return madeEmpty(folder, kWhole);
}

}  // namespace platform::lock_folder::record
