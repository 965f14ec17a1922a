/*
 * Checks that a file may be run. trustedFilePath resolves the path with realpath and checks the
 * file itself. It then checks every folder above it with folderSafe, ending at "/", and returns
 * the resolved path only when all of them pass.
 */
#include "platform/signer_process/ProgramTrust.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace platform::signer_process {
namespace {

// The owner must be root or the given user.
bool ownerTrusted(const struct stat& info, uid_t user) { return info.st_uid == 0 || info.st_uid == user; }

bool folderSafe(const std::string& folder, uid_t user, std::string& problem) {
  struct stat info {};
  // lstat reports a link as a link, not as the folder it points to.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    problem = folder + " is not a folder";
    return false;
  }
  if (!ownerTrusted(info, user)) {
    problem = folder + " belongs to another user";
    return false;
  }
  const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Only a root-owned folder with the sticky bit is exempt from the write test.
  const bool rootSticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if (othersMayWrite && !rootSticky) {
    problem = folder + " is writable by others";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> trustedFilePath(const std::string& path, uid_t user, std::string& problem) {
  if (path.empty() || path[0] != '/') {
    problem = "'" + path + "' is not an absolute path";
    return std::nullopt;
  }
  char buffer[PATH_MAX];
  // realpath resolves every link, "." and "..". It fails when any part is missing.
  if (::realpath(path.c_str(), buffer) == nullptr) {
    problem = path + " does not exist";
    return std::nullopt;
  }
  const std::string resolved = buffer;
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = resolved + " is not a regular file";
    return std::nullopt;
  }
  if (!ownerTrusted(info, user)) {
    problem = resolved + " belongs to another user";
    return std::nullopt;
  }
  // The file itself gets no sticky exemption: any group or other write bit refuses it.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = resolved + " is writable by others";
    return std::nullopt;
  }
  // Walks up the folders: "/opt/signer/bin/tool" checks "/opt/signer/bin", then "/opt/signer",
  // then "/opt". The loop stops at the slash at 0, so "/" is checked below.
  for (size_t slash = resolved.rfind('/'); slash != std::string::npos && slash > 0;
       slash = resolved.rfind('/', slash - 1)) {
    if (!folderSafe(resolved.substr(0, slash), user, problem)) return std::nullopt;
  }
  if (!folderSafe("/", user, problem)) return std::nullopt;
  return resolved;
}

}  // namespace platform::signer_process
