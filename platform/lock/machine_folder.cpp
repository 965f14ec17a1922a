// The machine's lock folder (lock_folder.h, openMachine): one folder of root's that every user's
// processes lock their shared files in.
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

// Makes the lock file `file` with its mode from its first moment, whatever the umask: as a file
// without a name, given its mode, then linked in under its name unless another process made it
// first. A file found with another mode is then never one root's process made: it is left as it is.
// Where the file system makes no nameless files, the file is made by name and given its mode at
// once. 0, or the system's reason.
int makeFile(int folder, const std::string& file) {
  const int made = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  if (made < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
    if (::mknodat(folder, file.c_str(), S_IFREG | kFileMode, 0) != 0) return errno == EEXIST ? 0 : errno;
    return ::fchmodat(folder, file.c_str(), kFileMode, 0) == 0 ? 0 : errno;
  }
  int why = ::fchmod(made, kFileMode) == 0 ? 0 : errno;
  if (why == 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(made);
    if (::linkat(made, "", folder, file.c_str(), AT_EMPTY_PATH) != 0 &&
        ::linkat(AT_FDCWD, self.c_str(), folder, file.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST) {
      why = errno;
    }
  }
  ::close(made);  // a file of no lock yet: closing it lets go of none
  return why;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The lock file: a plain file of root's that every user may lock, whatever links it has (a link
// elsewhere changes nothing of what the name reaches). Root's process makes a missing one; it
// changes no file it finds, as it cannot tell one it made from one moved in while the folder was
// open to others: a file it cannot serve every user with is said in `leftAsItIs`, and root's
// processes still lock it.
std::string fileProblem(int folder, const std::string& file, std::string& leftAsItIs) {
  const bool root = rootOfTheMachine();
  struct stat info {};
  if (::fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return file + " cannot be read (" + std::string(std::strerror(errno)) + ")";
    if (!root) return "has no lock file " + file;
    if (const int why = makeFile(folder, file)) {
      return "has no lock file " + file + " and no room for one (" + std::strerror(why) + ")";
    }
    if (::fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return "has no lock file " + file;
  }
  if (!S_ISREG(info.st_mode) || !walked_folder::countsAsRoot(info.st_uid)) {
    return file + " is not a plain file of root's";
  }
  if ((info.st_mode & 07777) == kFileMode) return "";
  const std::string mode = modeText(info.st_mode);
  if (root) {
    leftAsItIs = file + " has mode " + mode + ", not " + modeText(kFileMode) +
                 ": left as it is (root's processes change no file they did not make); other users' processes "
                 "cannot share it until root removes it";
    return "";
  }
  if (::faccessat(folder, file.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return file + " has mode " + mode + ", not " + modeText(kFileMode) + " (root must remove it)";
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
  return remembered;
}

// Still the folder its name gives, as it was: only root can change the folders above it.
bool stillStands(const Remembered& remembered) {
  struct stat named {};
  return ::lstat(remembered.path.c_str(), &named) == 0 && named.st_dev == remembered.identity.st_dev &&
         named.st_ino == remembered.identity.st_ino && folderProblem(named).empty();
}

}  // namespace

std::shared_ptr<const Opened> openMachine(const std::string& folder, const std::string& file, std::string& problem,
                                          std::string& leftAsItIs) {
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
  problem = fileProblem(remembered->opened.fds.front(), file, leftAsItIs);
  if (!leftAsItIs.empty()) leftAsItIs = folder + "/" + leftAsItIs;
  if (!problem.empty()) {
    problem = folder + " " + problem;
    return nullptr;
  }
  return std::shared_ptr<const Opened>(remembered, &remembered->opened);
}

}  // namespace platform::lock_folder
