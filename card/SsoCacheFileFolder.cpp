/*
 * Reaches the single-sign-on cache folders by walking the data-folder path from a descriptor of
 * "/", one openat at a time with O_NOFOLLOW, relative to the folder reached so far. A link met on
 * the way is read, and its parts go in front of the remaining ones, but only when the link and the
 * folder holding it belong to the user or root and that folder is writable by nobody else. The two
 * folders below are then checked by fstat on their own descriptors, which the caller receives.
 */
#include "card/SsoCacheFileFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "common/Logging.h"

namespace ssocache {

OpenFd::~OpenFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self-check keeps a self-move from closing the very descriptor it would then keep.
OpenFd& OpenFd::operator=(OpenFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

namespace {

// As the kernel allows when it resolves a path itself.
constexpr int kMostLinks = 40;
constexpr size_t kLongestLink = 4096;

// Empty parts are dropped, so "/a//b/" yields "a" and "b" with no empty first part; "." parts are
// skipped by the walk, while ".." is opened like any name.
std::deque<std::string> partsOf(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path, start, slash - start);
    start = slash + 1;
  }
  return parts;
}

bool ownedByUserOrRoot(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// A link nobody but the user or root can have put there, nor replace.
bool trustedLink(const struct stat& link, const struct stat& holder) {
  return ownedByUserOrRoot(link) && ownedByUserOrRoot(holder) && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// With an empty name, readlinkat reads the link the O_PATH descriptor itself names. A text filling
// all 4096 bytes may be cut short, so it fails like an empty read and yields "".
std::string linkText(int link) {
  std::vector<char> text(kLongestLink);
  const ssize_t length = ::readlinkat(link, "", text.data(), text.size());
  if (length <= 0 || static_cast<size_t>(length) >= text.size()) return "";
  return std::string(text.data(), static_cast<size_t>(length));
}

// A path descriptor of an entry of `folder`, made a folder first when it is missing and `create`.
OpenFd openEntry(int folder, const std::string& name, bool create, int flags) {
  // Together with O_PATH, O_NOFOLLOW gives a descriptor of a link itself rather than its target,
  // so the walk can inspect the link.
  OpenFd entry(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!entry && errno == ENOENT && create) {
    // EEXIST means someone made the entry meanwhile; the open is simply retried.
    if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST) return OpenFd();
    entry = OpenFd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  }
  return entry;
}

struct Place {
  OpenFd fd;
  struct stat info {};
};

// The fstat data of "/" is kept because trusting a link found there needs its holder's owner and
// mode.
std::optional<Place> rootFolder() {
  Place root{OpenFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))};
  if (!root.fd || ::fstat(root.fd.get(), &root.info) != 0) return std::nullopt;
  return root;
}

std::optional<Place> refused(const std::string& where, const char* why) {
  logError("SSO cache: local data folder refused, " + std::string(why) + ": " + where);
  return std::nullopt;
}

// The data folder, walked from "/" without letting a link of anybody else's lead elsewhere.
std::optional<Place> walkToDataFolder(const std::string& path, bool create) {
  // Only an absolute path is walked, since the walk always starts at "/".
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::optional<Place> at = rootFolder();
  std::deque<std::string> rest = partsOf(path);
  int links = 0;
  while (at && !rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    Place next{openEntry(at->fd.get(), name, create, O_PATH)};
    if (!next.fd || ::fstat(next.fd.get(), &next.info) != 0) return std::nullopt;
    if (S_ISDIR(next.info.st_mode)) {
      at = std::move(next);
      continue;
    }
    if (!S_ISLNK(next.info.st_mode)) return refused(path, "a part is no folder");
    // Counted over the whole walk, so a loop of links ends after 40 links.
    if (++links > kMostLinks) return refused(path, "too many links");
    if (!trustedLink(next.info, at->info)) return refused(path, "a link another user could have placed");
    const std::string target = linkText(next.fd.get());
    if (target.empty()) return std::nullopt;
    std::deque<std::string> targetParts = partsOf(target);
    // A relative target resolves against the folder holding the link, since at stays put. For data
    // -> ../x under /home/u, the rest becomes "..", "x" and is opened from /home/u.
    rest.insert(rest.begin(), targetParts.begin(), targetParts.end());
    if (target[0] == '/') at = rootFolder();
  }
  // Anybody could rename entries in a world-writable folder without the sticky bit, so it is
  // refused; a sticky one such as /tmp passes.
  if (at && (at->info.st_mode & S_IWOTH) != 0 && (at->info.st_mode & S_ISVTX) == 0) {
    return refused(path, "anybody may rename its entries");
  }
  return at;
}

// A real folder `name` of the user's own below `parent` (shown as `where`), none of whose
// `forbidden` mode bits are set.
OpenFd ownFolder(const Place& parent, const char* name, const std::string& where, bool create, int flags,
                 mode_t forbidden) {
  OpenFd folder = openEntry(parent.fd.get(), name, create, flags | O_DIRECTORY);
  if (!folder) {
    // ENOENT only means missing when not creating, so it is not logged.
    if (errno != ENOENT) logError("SSO cache: cache folder is not private to this user: " + where);
    return folder;
  }
  struct stat info {};
  // Root ownership is not enough here. Velqor must lack group and other write; sso_cache must lack
  // every group and other bit (077).
  if (::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & forbidden) != 0) {
    logError("SSO cache: cache folder is not private to this user: " + where);
    return OpenFd();
  }
  return folder;
}

}  // namespace

CacheFolders openCacheFolders(const std::string& dataFolder, bool create) {
  CacheFolders folders;
  std::optional<Place> data = walkToDataFolder(dataFolder, create);
  if (!data) return folders;
  const std::string velqorPath = dataFolder + "/Velqor";
  Place velqor{ownFolder(*data, "Velqor", velqorPath, create, O_PATH, S_IWGRP | S_IWOTH)};
  if (!velqor.fd) return folders;
  // O_RDONLY rather than O_PATH lets the descriptor read the folder's entries.
  folders.cache = ownFolder(velqor, "sso_cache", velqorPath + "/sso_cache", create, O_RDONLY, 077);
  folders.velqor = std::move(velqor.fd);
  return folders;
}

}  // namespace ssocache
