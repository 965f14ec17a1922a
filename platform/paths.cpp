/*
 * Finds the folders the program works in (install, home, local data, temp and the executable's
 * own), each taken from an environment value when one is set and otherwise from a fixed or derived
 * fallback. An empty value from environment::pathValue counts as unset. A temp folder under /tmp
 * is kept private to the effective user: velqor-<uid> when it passes the owner and mode checks,
 * otherwise one of the user's own randomly suffixed siblings. When several exist, the first in
 * sorted order is used, so processes agree on it.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/environment.h"

#ifndef VELQOR_INSTALLED_HOME
#define VELQOR_INSTALLED_HOME "/usr/local/share/velqor"
#endif

namespace platform::paths {
namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// A lone "/" is kept: "///" becomes "/" and "/tmp//" becomes "/tmp".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::vector<std::string> ownFoldersBeside(const std::string& root, const std::string& name, uid_t user) {
  std::vector<std::string> found;
  DIR* folder = ::opendir(root.c_str());
  if (folder == nullptr) return found;
  const std::string prefix = name + ".";
  while (dirent* entry = ::readdir(folder)) {
    std::string entryName = entry->d_name;
    // The length test matches the name, a dot and exactly six more characters, as mkdtemp leaves
    // them; for "velqor-1000" that is 12 + 6 = 18 characters.
    if (entryName.size() == prefix.size() + 6 && entryName.compare(0, prefix.size(), prefix) == 0 &&
        isPrivateFolder(root + "/" + entryName, user)) {
      found.push_back(root + "/" + entryName);
    }
  }
  ::closedir(folder);
  // Sorting gives every process the same first folder for the same set of entries.
  std::sort(found.begin(), found.end());
  return found;
}

std::string installFolder() {
  // A set-id process does not let its caller move the folder it reads certificates and settings from.
  std::string home = environment::pathValue("VELQOR_HOME");
  if (!home.empty()) return withoutTrailingSlash(home);
  if (isFolder(VELQOR_INSTALLED_HOME)) return VELQOR_INSTALLED_HOME;
  return executableFolder();
}

// An empty string means the folder is private; anything else is a sentence saying why it is not.
std::string privateFolderProblem(const std::string& path, const struct stat& info, uid_t user) {
  if (!S_ISDIR(info.st_mode)) return path + " is not a folder";
  if (info.st_uid != user) return path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  // Entering is enough to reach a file whose mode lets others open it: no access at all.
  if ((info.st_mode & 077) != 0) return path + " is open to other users";
  return "";
}

bool isPrivateFolder(const std::string& path, uid_t user) {
  struct stat info {};
  // lstat rather than stat, so a symbolic link at the name is not taken for a folder and is
  // refused.
  return !path.empty() && ::lstat(path.c_str(), &info) == 0 && privateFolderProblem(path, info, user).empty();
}

std::string privateTempFolder(const std::string& root, uid_t user) {
  const std::string name = "velqor-" + std::to_string(user);
  const std::string usual = root + "/" + name;
  ::mkdir(usual.c_str(), 0700);
  if (isPrivateFolder(usual, user)) return usual;
  // Another user made the name first (or it is a link, or open to others): one of our own instead.
  std::vector<std::string> own = ownFoldersBeside(root, name, user);
  if (!own.empty()) return own.front();
  std::string pattern = usual + ".XXXXXX";
  // mkdtemp replaces the six Xs in place and makes the folder with mode 0700.
  if (::mkdtemp(&pattern[0]) == nullptr) return "";
  // Two processes may have made one each at the same time: all keep the first, the others go.
  own = ownFoldersBeside(root, name, user);
  if (own.empty()) return "";
  // A process whose own new folder did not sort first removes it and uses the first.
  if (own.front() != pattern) ::rmdir(pattern.c_str());
  return own.front();
}

bool makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (isFolder(path)) return true;
  size_t slash = path.find_last_of('/');
  // Parents are made first; if that fails, the mkdir below fails too and false is returned.
  if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash), mode);
  // EEXIST is accepted because another process may have made it meanwhile; isFolder then checks
  // that it is a folder.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  return isFolder(path);
}

std::string tempFolder() {
  std::string tmp = environment::pathValue("TMPDIR");
  if (!tmp.empty()) return withoutTrailingSlash(tmp);
  return privateTempFolder("/tmp", ::geteuid());
}

std::string homeFolder() {
  std::string home = environment::pathValue("HOME");
  if (home.empty()) home = environment::userDatabaseHome();
  return home.empty() ? home : withoutTrailingSlash(home);
}

std::string localDataFolder() {
  std::string xdg = environment::pathValue("XDG_DATA_HOME");
  if (!xdg.empty()) return withoutTrailingSlash(xdg);
  std::string home = homeFolder();
  if (home.empty()) return tempFolder();
  return home + "/.local/share";
}

std::string executablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the returned length builds the string.
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "";
  return std::string(buffer, static_cast<size_t>(length));
}

std::string executableName() {
  std::string path = executablePath();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string executableFolder() {
  std::string path = executablePath();
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // A program at the root, such as "/prog", gives "/" rather than an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace platform::paths
