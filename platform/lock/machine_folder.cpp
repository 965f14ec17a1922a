// The machine's lock folder (lock_folder.h, openMachine): one folder of root's that every user's
// processes lock their shared files in.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fresh_in_forked_child.h"
#include "platform/lock/lock_folder.h"
#include "platform/lock/walked_folder.h"

namespace platform::lock_folder {
namespace {

// The folder as last opened: handed out while it still stands, so that a lock costs a few stat
// calls and no new descriptor.
struct Remembered {
  std::string path;
  struct stat identity {};
  Opened opened;
};

struct Kept {
  std::mutex guard;
  std::shared_ptr<const Remembered> remembered;
};
fresh_in_forked_child::PerProcess<Kept> kept;

// The modes the machine's folder and files have, as the install makes them: every user reaches the
// files, and may lock them (which takes writing to a file); only root adds, renames or removes a name.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0666;

bool rootOfTheMachine() { return ::geteuid() == 0 && walked_folder::uidZeroIsTheMachinesRoot(); }

// Root's, and no one else may add, rename or remove a name in it.
std::string folderProblem(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (!walked_folder::countsAsRoot(info.st_uid)) return "is not root's";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "may be written by others than root";
  return "";
}

// Gives the files' mode to a plain file of root's that is nowhere else, by name: the folder is root's
// alone by now, so the name stays what was looked at, and the file is opened nowhere (closing a
// descriptor of a lock file would let go of this process's lock on it).
void mend(int folder, const char* name, const struct stat& info) {
  if (S_ISREG(info.st_mode) && walked_folder::countsAsRoot(info.st_uid) && info.st_nlink == 1 &&
      (info.st_mode & 07777) != kFileMode) {
    (void)!::fchmodat(folder, name, kFileMode, 0);
  }
}

// Every lock file in the folder, as an earlier hand or umask left it (root's process).
void mendEveryFile(int folder) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (entries == nullptr && listing >= 0) ::close(listing);
  if (entries == nullptr) return;
  while (const dirent* entry = ::readdir(entries)) {
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) mend(folder, entry->d_name, info);
  }
  ::closedir(entries);
}

// The lock file: a plain file of root's with one link that every user may lock. Root's process
// makes a missing one (without opening it) and gives an existing one its mode.
std::string fileProblem(int folder, const std::string& file) {
  const bool root = rootOfTheMachine();
  struct stat info {};
  if (::fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return file + " cannot be read (" + std::string(std::strerror(errno)) + ")";
    if (!root) return "has no lock file " + file;
    if (::mknodat(folder, file.c_str(), S_IFREG | kFileMode, 0) != 0 && errno != EEXIST) {
      return "has no lock file " + file + " and no room for one (" + std::strerror(errno) + ")";
    }
    if (::fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return "has no lock file " + file;
  }
  if (!S_ISREG(info.st_mode) || !walked_folder::countsAsRoot(info.st_uid)) {
    return file + " is not a plain file of root's";
  }
  if (info.st_nlink != 1) return file + " has " + std::to_string(info.st_nlink) + " links: it is not changed";
  if (root) {
    mend(folder, file.c_str(), info);
  } else if ((info.st_mode & 0022) != 0022) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return file + " has mode " + mode + ", not 0666 (root's next lock or the install sets it)";
  }
  return "";
}

std::shared_ptr<const Remembered> openAnew(const std::string& path, std::string& problem) {
  const bool root = rootOfTheMachine();
  if (root) ::mkdir(path.c_str(), kFolderMode);
  // The walk's reasons name the folder themselves.
  if (!walked_folder::reachable(path, 0, problem)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    problem = path + " cannot be opened (" + std::string(std::strerror(errno)) + ")";
    return nullptr;
  }
  auto remembered = std::make_shared<Remembered>();
  remembered->path = path;
  remembered->opened.fds.push_back(fd);
  remembered->opened.paths.push_back(path);
  remembered->opened.meets.push_back(true);
  remembered->opened.makesFiles = false;
  struct stat& identity = remembered->identity;
  // Whatever mode the umask, or a hand before, left (open to others too): users must reach the
  // files, and no one but root change the names in it.
  if (root && ::fstat(fd, &identity) == 0 && S_ISDIR(identity.st_mode) &&
      walked_folder::countsAsRoot(identity.st_uid) && (identity.st_mode & 07777) != kFolderMode) {
    ::fchmod(fd, kFolderMode);
  }
  if (::fstat(fd, &identity) != 0) {
    problem = path + " cannot be read (" + std::string(std::strerror(errno)) + ")";
    return nullptr;
  }
  problem = folderProblem(identity);
  if (!problem.empty()) {
    problem = path + " " + problem;
    return nullptr;
  }
  if (root) mendEveryFile(fd);
  return remembered;
}

// Still the folder its name gives, as it was: only root can change the folders above it.
bool stillStands(const Remembered& remembered) {
  struct stat named {};
  return ::lstat(remembered.path.c_str(), &named) == 0 && named.st_dev == remembered.identity.st_dev &&
         named.st_ino == remembered.identity.st_ino && folderProblem(named).empty();
}

}  // namespace

std::shared_ptr<const Opened> openMachine(const std::string& folder, const std::string& file, std::string& problem) {
  Kept& here = kept.get();
  std::shared_ptr<const Remembered> remembered;
  {
    std::lock_guard<std::mutex> hold(here.guard);
    remembered = here.remembered;
  }
  if (!remembered || remembered->path != folder || !stillStands(*remembered)) {
    remembered = openAnew(folder, problem);
    if (!remembered) return nullptr;
    std::lock_guard<std::mutex> hold(here.guard);
    here.remembered = remembered;
  }
  problem = fileProblem(remembered->opened.fds.front(), file);
  if (!problem.empty()) {
    problem = folder + " " + problem;
    return nullptr;
  }
  return std::shared_ptr<const Opened>(remembered, &remembered->opened);
}

}  // namespace platform::lock_folder
