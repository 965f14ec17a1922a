#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#ifndef VELQOR_INSTALLED_HOME
#define VELQOR_INSTALLED_HOME "/usr/local/share/velqor"
#endif

namespace platform::paths {
namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string installFolder() {
  // A set-id process does not let its caller move the folder it reads certificates and settings from.
  const char* set = secure_getenv("VELQOR_HOME");
  std::string home = set ? std::string(set) : std::string();
  if (!home.empty()) return withoutTrailingSlash(home);
  if (isFolder(VELQOR_INSTALLED_HOME)) return VELQOR_INSTALLED_HOME;
  return executableFolder();
}

bool makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (isFolder(path)) return true;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  return isFolder(path);
}

std::string tempFolder() {
  std::string tmp = environment("TMPDIR");
  if (!tmp.empty()) return withoutTrailingSlash(tmp);
  std::string own = "/tmp/velqor-" + std::to_string(::getuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return "/tmp";
  // Another user may have made the folder first to catch our files: use it only when it is ours.
  struct stat info {};
  if (::lstat(own.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return "/tmp";
  if ((info.st_mode & 0077) != 0) ::chmod(own.c_str(), 0700);
  return own;
}

std::string localDataFolder() {
  std::string xdg = environment("XDG_DATA_HOME");
  if (!xdg.empty()) return withoutTrailingSlash(xdg);
  std::string home = environment("HOME");
  if (home.empty()) return tempFolder();
  return withoutTrailingSlash(home) + "/.local/share";
}

std::string executablePath() {
  char buffer[PATH_MAX];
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
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace platform::paths
