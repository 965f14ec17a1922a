#include "platform/lock_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>

#include "platform/environment.h"
#include "platform/paths.h"

namespace platform::lock_folder {
namespace {

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Why `info` (of `path`) is no folder for `user`'s locks; empty when it is one.
std::string problemWith(const std::string& path, const struct stat& info, uid_t user) {
  if (!S_ISDIR(info.st_mode)) return path + " is not a folder";
  if (info.st_uid != user) return path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " may be written by others";
  return "";
}

// Opens `path` as a private folder of `user` that is there; -1 with the reason in `problem`
// otherwise. A link in its place is not followed.
int openExisting(const std::string& path, uid_t user, std::string& problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    problem = path + " cannot be opened as a folder (" + std::strerror(errno) + ")";
    return -1;
  }
  struct stat info {};
  problem = ::fstat(fd, &info) == 0 ? problemWith(path, info, user) : path + " cannot be examined";
  if (problem.empty()) return fd;
  ::close(fd);
  return -1;
}

// As openExisting, making the folder (0700) when it is missing.
int openPrivate(const std::string& path, uid_t user, std::string& problem) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = path + " cannot be made (" + std::strerror(errno) + ")";
    return -1;
  }
  return openExisting(path, user, problem);
}

// Everything here is reached from any thread that takes a lock, also while the process exits (a
// device monitor left in its last call): made once and never destroyed.
struct Lookups {
  std::mutex guard;
  std::map<uid_t, std::string> homes;
  std::optional<Places> replaced;
};

Lookups& lookups() {
  static Lookups& kept = *new Lookups;
  return kept;
}

// Looked up once per user id: the user database may be a network service, and locks are taken
// at every exchange.
std::string homeOfEffectiveUser() {
  const uid_t user = ::geteuid();
  std::lock_guard<std::mutex> hold(lookups().guard);
  auto found = lookups().homes.find(user);
  if (found == lookups().homes.end()) {
    found = lookups().homes.emplace(user, withoutTrailingSlash(environment::userDatabaseHome())).first;
  }
  return found->second;
}

class Collected {
 public:
  explicit Collected(uid_t user) : user_(user) {}

  // Adds `path` when it is (or, with `make`, can be made) a private folder of the user.
  bool add(const std::string& path, bool make) {
    std::string problem;
    const int fd = make ? openPrivate(path, user_, problem) : openExisting(path, user_, problem);
    if (fd < 0) {
      opened_.refusals.push_back(problem);
      return false;
    }
    opened_.fds.push_back(fd);
    opened_.paths.push_back(path);
    return true;
  }

  // The user's own folders beside the shared name, however many processes made one.
  void addOwnBeside(const std::string& temp, const std::string& name) {
    for (const std::string& folder : paths::ownFoldersBeside(temp, name, user_)) {
      if (std::find(opened_.paths.begin(), opened_.paths.end(), folder) == opened_.paths.end()) add(folder, false);
    }
  }

  // Every process takes the locks in the same order: no two wait for each other's first one.
  Opened inNameOrder() {
    std::vector<size_t> order(opened_.paths.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return opened_.paths[a] < opened_.paths[b]; });
    Opened sorted;
    for (size_t i : order) {
      sorted.fds.push_back(opened_.fds[i]);
      sorted.paths.push_back(opened_.paths[i]);
    }
    opened_.fds.clear();
    sorted.refusals = std::move(opened_.refusals);
    return sorted;
  }

  Opened& opened() { return opened_; }

 private:
  uid_t user_;
  Opened opened_;
};

}  // namespace

Places places() {
  std::optional<Places> replaced;
  {
    std::lock_guard<std::mutex> hold(lookups().guard);
    replaced = lookups().replaced;
  }
  Places found;
  if (replaced) {
    found = *replaced;
  } else {
    found.systemRun = "/run";
    found.sharedTemp = "/tmp";
    found.home = homeOfEffectiveUser();
    found.userRuntime = "/run/user";
  }
  found.chosen = withoutTrailingSlash(environment::pathValue("VELQOR_LOCK_DIR"));
  return found;
}

void replacePlaces(const Places& replacement) {
  std::lock_guard<std::mutex> hold(lookups().guard);
  lookups().replaced = replacement;
}

Opened::~Opened() {
  for (int fd : fds) ::close(fd);
}

Opened::Opened(Opened&& other) noexcept
    : fds(std::move(other.fds)), paths(std::move(other.paths)), refusals(std::move(other.refusals)) {
  other.fds.clear();
}

Opened openAll(const Places& places, uid_t user) {
  Collected collected(user);
  // A folder that only this user (or root) can name and that never goes stands alone.
  if (!places.chosen.empty() && collected.add(places.chosen, true)) return collected.inNameOrder();
  if (user == 0 && !places.systemRun.empty() && collected.add(places.systemRun + "/velqor-locks", true)) {
    return collected.inNameOrder();
  }
  const std::string name = "velqor-locks-" + std::to_string(user);
  if (!places.sharedTemp.empty()) collected.add(places.sharedTemp + "/" + name, true);
  if (!places.home.empty()) {
    // The cache folder is made as the desktop would make it (a missing home is not).
    ::mkdir((places.home + "/.cache").c_str(), 0700);
    collected.add(places.home + "/.cache/velqor-locks", true);
  }
  if (!places.sharedTemp.empty()) {
    collected.addOwnBeside(places.sharedTemp, name);
    if (!collected.opened().found()) {
      // Never removed here: a folder one process locks in must stay among those any later one finds.
      std::string pattern = places.sharedTemp + "/" + name + ".XXXXXX";
      if (::mkdtemp(&pattern[0]) == nullptr) {
        collected.opened().refusals.push_back("no folder of the user's own can be made under " + places.sharedTemp +
                                              " (" + std::strerror(errno) + ")");
      }
      collected.addOwnBeside(places.sharedTemp, name);
    }
  }
  // The session's folder goes at logout: only a user with no lasting folder at all locks there.
  if (!collected.opened().found() && !places.userRuntime.empty()) {
    collected.add(places.userRuntime + "/" + std::to_string(user) + "/velqor-locks", true);
  }
  return collected.inNameOrder();
}

}  // namespace platform::lock_folder
