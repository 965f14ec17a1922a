#include "platform/lock_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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

// Looked up once per user id: the user database may be a network service, and locks are taken
// at every exchange.
std::string homeOfEffectiveUser() {
  static std::mutex guard;
  static std::map<uid_t, std::string> homes;
  const uid_t user = ::geteuid();
  std::lock_guard<std::mutex> hold(guard);
  auto found = homes.find(user);
  if (found == homes.end()) found = homes.emplace(user, withoutTrailingSlash(environment::userDatabaseHome())).first;
  return found->second;
}

}  // namespace

Places places() {
  Places found;
  found.chosen = withoutTrailingSlash(environment::pathValue("VELQOR_LOCK_DIR"));
  found.systemRun = "/run";
  found.sharedTemp = "/tmp";
  found.home = homeOfEffectiveUser();
  found.userRuntime = "/run/user";
  return found;
}

std::vector<std::string> candidates(const Places& places, uid_t user) {
  std::vector<std::string> folders;
  if (!places.chosen.empty()) folders.push_back(places.chosen);
  if (user == 0 && !places.systemRun.empty()) folders.push_back(places.systemRun + "/velqor-locks");
  const std::string id = std::to_string(user);
  if (!places.sharedTemp.empty()) folders.push_back(places.sharedTemp + "/velqor-locks-" + id);
  if (!places.home.empty()) folders.push_back(places.home + "/.cache/velqor-locks");
  if (!places.userRuntime.empty()) folders.push_back(places.userRuntime + "/" + id + "/velqor-locks");
  return folders;
}

Opened::~Opened() {
  for (int fd : fds) ::close(fd);
}

Opened::Opened(Opened&& other) noexcept
    : fds(std::move(other.fds)), paths(std::move(other.paths)), refusals(std::move(other.refusals)) {
  other.fds.clear();
}

Opened openFirst(const Places& places, uid_t user) {
  Opened opened;
  for (const std::string& folder : candidates(places, user)) {
    // The cache folder is made as the desktop would make it (a missing home is not).
    const bool inHome = !places.home.empty() && folder.rfind(places.home + "/", 0) == 0;
    if (inHome) ::mkdir((places.home + "/.cache").c_str(), 0700);
    std::string problem;
    const int fd = openPrivate(folder, user, problem);
    if (fd >= 0) {
      opened.fds.push_back(fd);
      opened.paths.push_back(folder);
      return opened;
    }
    opened.refusals.push_back(problem);
  }
  if (places.sharedTemp.empty()) return opened;
  // Never removed here: a set found earlier must stay part of every set found later.
  const std::string name = "velqor-locks-" + std::to_string(user);
  std::vector<std::string> own = paths::ownFoldersBeside(places.sharedTemp, name, user);
  if (own.empty()) {
    std::string pattern = places.sharedTemp + "/" + name + ".XXXXXX";
    if (::mkdtemp(&pattern[0]) != nullptr) own = paths::ownFoldersBeside(places.sharedTemp, name, user);
  }
  std::string problem = "no folder of the user's own under " + places.sharedTemp;
  for (const std::string& folder : own) {
    const int fd = openExisting(folder, user, problem);
    if (fd < 0) continue;
    opened.fds.push_back(fd);
    opened.paths.push_back(folder);
  }
  if (!opened.found()) opened.refusals.push_back(problem);
  return opened;
}

}  // namespace platform::lock_folder
