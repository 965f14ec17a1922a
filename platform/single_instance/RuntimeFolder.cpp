/*
 * Finds or creates the per-user runtime folder and checks it: ensurePrivateFolder creates it with
 * mode 0700, refuses a link, anything that is not a folder, or a folder of another user, and
 * tightens a looser mode. runtimeFolder picks the base folder and adds the subfolder.
 */
#include "platform/single_instance/RuntimeFolder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/paths.h"

namespace platform::single_instance {

bool ensurePrivateFolder(const std::string& path, std::string& error) {
  // EEXIST is accepted here, and the checks below then decide whether the existing entry will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // lstat reports a link as a link, so a link to a folder is refused.
  if (::lstat(path.c_str(), &info) != 0) {
    error = "cannot examine " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
    error = path + " is not a plain folder";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    error = path + " belongs to another user";
    return false;
  }
  // Any mode other than 0700 is changed to it. For example, 0755 leads to chmod, and 0700 is left
  // as it is.
  if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    error = "cannot restrict " + path;
    return false;
  }
  return true;
}

std::string runtimeFolder(std::string& error) {
  std::string base = environment::pathValue("XDG_RUNTIME_DIR");
  // Falls back to the per-user temporary folder when the runtime variable gives nothing.
  if (base.empty()) base = paths::tempFolder();
  if (base.empty()) {
    error = "no private temporary folder";
    return "";
  }
  // The trailing slash is cut so the name gets no double slash. For example, "/run/user/1000/"
  // gives "/run/user/1000/" followed by the subfolder name.
  std::string folder = paths::withoutTrailingSlash(base) + "/velqor";
  return ensurePrivateFolder(folder, error) ? folder : std::string();
}

}  // namespace platform::single_instance
