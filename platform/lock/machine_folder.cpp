// The machine's lock folder (lock_folder.h, openMachine): one folder of root's that every user's
// processes lock their shared files in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool rootOfTheMachine() { return ::geteuid() == 0 && walked_folder::uidZeroIsTheMachinesRoot(); }

// Root's, and no one else may add, rename or remove a name in it.
std::string folderProblem(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (!walked_folder::countsAsRoot(info.st_uid)) return "is not root's";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "may be written by others than root";
  return "";
}

// The lock file: a plain file of root's, which root makes open to every user when it is missing.
std::string fileProblem(int folder, const std::string& file) {
  if (rootOfTheMachine()) {
    const int made = ::openat(folder, file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made >= 0) {
      ::fchmod(made, 0666);  // whatever the umask
      ::close(made);
    }
  }
  struct stat info {};
  if (::fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "has no lock file " + file : "cannot be read (" + std::string(std::strerror(errno)) + ")";
  }
  if (!S_ISREG(info.st_mode) || !walked_folder::countsAsRoot(info.st_uid)) return file + " is not a plain file of root's";
  return "";
}

std::shared_ptr<const Remembered> openAnew(const std::string& path, std::string& problem) {
  if (rootOfTheMachine() && ::mkdir(path.c_str(), 0755) == 0) ::chmod(path.c_str(), 0755);
  if (!walked_folder::reachable(path, 0, problem)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    problem = "cannot be opened (" + std::string(std::strerror(errno)) + ")";
    return nullptr;
  }
  auto remembered = std::make_shared<Remembered>();
  remembered->path = path;
  remembered->opened.fds.push_back(fd);
  remembered->opened.paths.push_back(path);
  remembered->opened.meets.push_back(true);
  if (::fstat(fd, &remembered->identity) != 0) {
    problem = "cannot be read (" + std::string(std::strerror(errno)) + ")";
    return nullptr;
  }
  problem = folderProblem(remembered->identity);
  return problem.empty() ? remembered : nullptr;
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
    if (!remembered) {
      problem = folder + " " + problem;
      return nullptr;
    }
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
