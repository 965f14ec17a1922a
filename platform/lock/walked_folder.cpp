#include "platform/lock/walked_folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/fresh_in_forked_child.h"
#include "platform/paths.h"

namespace platform::walked_folder {
namespace {

// As the kernel allows when it resolves a path itself.
constexpr int kMostLinks = 40;
constexpr size_t kLongestLink = 4096;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct Place {
  Descriptor fd;
  struct stat info {};
};

struct Name {
  std::string text;
  bool makeable;
};

// How the kernel shows the machine's root to this process: the owner of a file procfs always
// gives to root, translated through every user namespace up to the first. A file of procfs only:
// a bind mount in its place is someone's file. Unreadable: uid 0, so that no other owner is
// trusted.
uid_t readRootAsSeenHere() {
  const int fd = ::open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct statfs system {};
  struct stat info {};
  const bool procfs = ::fstatfs(fd, &system) == 0 && system.f_type == PROC_SUPER_MAGIC && ::fstat(fd, &info) == 0;
  ::close(fd);
  return procfs ? info.st_uid : 0;
}

// Read once per process: a forked child reads it again, as it may enter a user namespace of its own
// before its first lock (a sandbox's launcher); a process that enters one later keeps what it read.
struct RootAsSeen {
  std::atomic<int64_t> uid{-1};
};
fresh_in_forked_child::PerProcess<RootAsSeen> rootAsSeen;

uid_t rootAsSeenHere() {
  std::atomic<int64_t>& known = rootAsSeen.get().uid;
  if (known.load() < 0) known.store(readRootAsSeenHere());
  return static_cast<uid_t>(known.load());
}

// Whom a walk trusts beside the user: root, as this process sees it.
struct Trust {
  uid_t user;
  uid_t alsoRoot = rootAsSeenHere();

  bool userOrRoot(uid_t owner) const { return owner == user || owner == 0 || owner == alsoRoot; }
};

// No one but the user and root can rename `entry` in `holder`, nor put something else in its place.
bool holdsSafely(const struct stat& holder, const struct stat& entry, const Trust& trust) {
  if (!trust.userOrRoot(holder.st_uid)) return false;
  if ((holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (holder.st_mode & S_ISVTX) != 0 && trust.userOrRoot(entry.st_uid);
}

// A link nobody but the user or root can have put there, nor replace.
bool trustedLink(const struct stat& link, const struct stat& holder, const Trust& trust) {
  return trust.userOrRoot(link.st_uid) && trust.userOrRoot(holder.st_uid) &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::deque<Name> namesOf(const std::string& path, bool makeable) {
  std::deque<Name> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.push_back({path.substr(start, slash - start), makeable});
    start = slash + 1;
  }
  return names;
}

std::string linkText(int link) {
  std::vector<char> text(kLongestLink);
  const ssize_t length = ::readlinkat(link, "", text.data(), text.size());
  if (length <= 0 || static_cast<size_t>(length) >= text.size()) return "";
  return std::string(text.data(), static_cast<size_t>(length));
}

bool examined(Place& place) { return place.fd.get() >= 0 && ::fstat(place.fd.get(), &place.info) == 0; }

Place rootFolder() {
  Place root{Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))};
  return examined(root) ? std::move(root) : Place();
}

// An entry of `folder`, not followed when it is a link; made a folder first when it is missing and
// `make`.
Place openEntry(int folder, const Name& name, bool make, int flags) {
  Place entry{Descriptor(::openat(folder, name.text.c_str(), flags | O_NOFOLLOW | O_CLOEXEC))};
  if (entry.fd.get() < 0 && errno == ENOENT && make) {
    if (::mkdirat(folder, name.text.c_str(), 0700) != 0 && errno != EEXIST) return entry;
    entry.fd = Descriptor(::openat(folder, name.text.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  }
  if (entry.fd.get() >= 0 && !examined(entry)) entry.fd = Descriptor();
  return entry;
}

class Walk {
 public:
  Walk(const std::string& path, uid_t user, std::string& problem)
      : path_(path), user_(user), trust_{user}, problem_(problem) {}

  // The folders from "/" to the one holding the last of `rest`, which is left in it; false with
  // the reason in the problem otherwise. A ".." goes back to the folder the walk came from, as
  // the kernel's does.
  bool toHolder(std::deque<Name>& rest) {
    chain_.push_back(rootFolder());
    if (chain_.back().fd.get() < 0) return refuse("cannot be reached: no root folder");
    while (rest.size() > 1) {
      const Name name = rest.front();
      rest.pop_front();
      if (name.text == ".") continue;
      if (name.text == "..") {
        if (chain_.size() > 1) chain_.pop_back();
        continue;
      }
      if (!step(name, rest)) return false;
    }
    return true;
  }

  // The folder the walk ended in is the user's or root's.
  bool endsInOwnedFolder() {
    if (trust_.userOrRoot(chain_.back().info.st_uid)) return true;
    return refuse("belongs to another user (uid " + std::to_string(chain_.back().info.st_uid) + ")");
  }

  // The last name, made when missing and `make`, as a private folder of the user.
  int openLast(const Name& name, bool make) {
    if (name.text == "." || name.text == "..") return noFolder("does not name a folder of its own");
    const Place& holder = chain_.back();
    if (make && ::mkdirat(holder.fd.get(), name.text.c_str(), 0700) != 0 && errno != EEXIST) {
      return noFolder("cannot be made (" + std::string(std::strerror(errno)) + ")");
    }
    Place folder = openEntry(holder.fd.get(), name, false, O_RDONLY | O_DIRECTORY);
    if (folder.fd.get() < 0) {
      const std::string why = std::strerror(errno);
      // O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link, so the entry itself tells.
      struct stat entry {};
      const bool link = ::fstatat(holder.fd.get(), name.text.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(entry.st_mode);
      return noFolder(link ? "is a link, not a folder" : "cannot be opened as a folder (" + why + ")");
    }
    problem_ = paths::privateFolderProblem(path_, folder.info, user_);
    if (!problem_.empty()) return -1;
    if (!holdsSafely(holder.info, folder.info, trust_)) return noFolder("is in a folder another user can change");
    return folder.fd.release();
  }

 private:
  bool step(const Name& name, std::deque<Name>& rest) {
    Place next = openEntry(chain_.back().fd.get(), name, name.makeable, O_PATH);
    if (next.fd.get() < 0) return refuse("cannot be reached (" + std::string(std::strerror(errno)) + ")");
    const Place& holder = chain_.back();
    if (S_ISDIR(next.info.st_mode)) {
      if (!holdsSafely(holder.info, next.info, trust_)) return refuse("lies below a folder another user can change");
      chain_.push_back(std::move(next));
      return true;
    }
    if (!S_ISLNK(next.info.st_mode)) return refuse("lies below something that is not a folder");
    if (++links_ > kMostLinks) return refuse("is reached through too many links");
    if (!trustedLink(next.info, holder.info, trust_)) {
      return refuse("is reached through a link another user could have placed");
    }
    const std::string target = linkText(next.fd.get());
    if (target.empty()) return refuse("is reached through a link that cannot be read");
    const std::deque<Name> targetNames = namesOf(target, false);
    rest.insert(rest.begin(), targetNames.begin(), targetNames.end());
    if (target[0] == '/') chain_.resize(1);
    return true;
  }

  bool refuse(const std::string& why) {
    problem_ = path_ + " " + why;
    return false;
  }
  int noFolder(const std::string& why) {
    refuse(why);
    return -1;
  }

  const std::string& path_;
  uid_t user_;
  Trust trust_;
  std::string& problem_;
  std::vector<Place> chain_;
  int links_ = 0;
};

}  // namespace

bool uidZeroIsTheMachinesRoot() { return rootAsSeenHere() == 0; }

bool countsAsRoot(uid_t owner) { return owner == 0 || owner == rootAsSeenHere(); }

int openPrivate(const std::string& path, uid_t user, int makeable, std::string& problem) {
  problem.clear();
  std::deque<Name> names = namesOf(path, false);
  if (path.empty() || path[0] != '/' || names.empty()) {
    problem = "\"" + path + "\" is not a full folder name";
    return -1;
  }
  for (size_t i = names.size() - std::min<size_t>(names.size(), static_cast<size_t>(std::max(makeable, 0)));
       i < names.size(); ++i) {
    names[i].makeable = true;
  }
  Walk walk(path, user, problem);
  if (!walk.toHolder(names)) return -1;
  return walk.openLast(names.back(), names.back().makeable);
}

bool reachable(const std::string& path, uid_t user, std::string& problem) {
  problem.clear();
  std::deque<Name> names = namesOf(path, false);
  if (path.empty() || path[0] != '/') {
    problem = "\"" + path + "\" is not a full folder name";
    return false;
  }
  // The walk stops at the folder holding its last name: a "." walks through every real one.
  names.push_back({".", false});
  Walk walk(path, user, problem);
  return walk.toHolder(names) && walk.endsInOwnedFolder();
}

}  // namespace platform::walked_folder
