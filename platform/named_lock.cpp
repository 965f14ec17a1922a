#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/lock_folder.h"

namespace platform {

// One per name and process: every NamedLock object of that name shares it. The threads of the
// process take turns through `owner` (a recursive lock with a timed wait, made of a mutex and a
// condition variable); only the owning thread touches `fd`, and it holds the flock while
// `fileHeld` is set.
struct NamedLock::Shared {
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  int depth = 0;
  bool fileHeld = false;
  std::vector<int> fds;               // the lock file in each folder of the user's choice
  pid_t openedBy = 0;                 // a forked child must not share the parent's files (and flocks)
  std::vector<std::string> openedIn;  // the folders of fds
  std::string file;

  ~Shared() { closeFiles(); }
  void closeFiles() {
    for (int fd : fds) ::close(fd);
    fds.clear();
    openedIn.clear();
  }
  void unlockFirst(size_t count) {
    for (size_t i = 0; i < count && i < fds.size(); ++i) ::flock(fds[i], LOCK_UN);
  }
};

namespace {

// Notes on the lock folder go out once per process: a refused folder is no news at the next lock.
struct FolderNotes {
  std::mutex guard;
  std::set<std::string> given;
  std::vector<std::string> pending;

  void note(const std::string& text) {
    std::lock_guard<std::mutex> hold(guard);
    if (given.insert(text).second) pending.push_back(text);
  }
};

FolderNotes& folderNotes() {
  static FolderNotes notes;
  return notes;
}

// The folders the effective user's locks go to now, opened; refusals are noted.
lock_folder::Opened openLockFolders() {
  lock_folder::Opened folders = lock_folder::openFirst(lock_folder::places(), ::geteuid());
  for (const std::string& refusal : folders.refusals) folderNotes().note(refusal);
  if (!folders.found()) {
    folderNotes().note("no private folder for lock files: locks are not taken");
  } else if (!folders.refusals.empty()) {
    std::string chosen;
    for (const std::string& path : folders.paths) chosen += (chosen.empty() ? "" : ", ") + path;
    folderNotes().note("lock files go to " + chosen);
  }
  return folders;
}

std::string fileNameOf(const std::string& name) {
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  return file;
}

// Opened without following a link, and never inherited by a program the host starts. The folder
// is the user's own, so the file stays private to the user as well.
int openLockFile(int folder, const std::string& path, const std::string& file) {
  int fd = ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES) fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) folderNotes().note(path + "/" + file + " is not a plain file that can be opened: the lock is not taken");
  return fd;
}

// The file locked is still the one its name gives: one that was removed (e.g. /tmp emptied) or
// replaced while we had it open would lock us out of nobody.
bool stillNamed(int folder, int fd, const std::string& file) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool openLockFiles(NamedLock::Shared& shared, const lock_folder::Opened& folders) {
  for (size_t i = 0; i < folders.fds.size(); ++i) {
    const int fd = openLockFile(folders.fds[i], folders.paths[i], shared.file);
    if (fd < 0) {
      shared.closeFiles();
      return false;
    }
    shared.fds.push_back(fd);
  }
  shared.openedBy = ::getpid();
  shared.openedIn = folders.paths;
  return true;
}

enum class FileLock { Held, Busy, Unavailable };

// flock offers no timed wait: poll it until the deadline. The files are locked in the order of
// their folders' names, which every process of the user shares, so that no two processes each
// hold one the other waits for. Called only by the thread that owns the lock within the process.
FileLock lockFilesBefore(NamedLock::Shared& shared, std::chrono::steady_clock::time_point deadline) {
  const lock_folder::Opened folders = openLockFolders();
  if (!folders.found()) {
    shared.closeFiles();
    return FileLock::Unavailable;
  }
  if (shared.openedBy != ::getpid() || shared.openedIn != folders.paths) shared.closeFiles();
  if (shared.fds.empty() && !openLockFiles(shared, folders)) return FileLock::Unavailable;
  size_t held = 0;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    while (held < shared.fds.size() && ::flock(shared.fds[held], LOCK_EX | LOCK_NB) == 0) {
      if (stillNamed(folders.fds[held], shared.fds[held], shared.file)) {
        ++held;
        continue;
      }
      // Removed or replaced while open: the file there now is the one to lock.
      ::close(shared.fds[held]);
      shared.fds[held] = openLockFile(folders.fds[held], folders.paths[held], shared.file);
      if (shared.fds[held] < 0) {
        shared.unlockFirst(held);
        shared.closeFiles();
        return FileLock::Unavailable;
      }
    }
    if (held == shared.fds.size()) return FileLock::Held;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      folderNotes().note(folders.paths[held] + " does not take file locks (errno " + std::to_string(errno) + ")");
      shared.unlockFirst(held);
      return FileLock::Unavailable;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      shared.unlockFirst(held);
      return FileLock::Busy;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

std::shared_ptr<NamedLock::Shared> sharedFor(const std::string& name) {
  // Kept for the life of the process: a thread still inside a core-library call while the process
  // exits (a device monitor left in its last call) takes a lock after static destruction began.
  static std::mutex* const registryGuard = new std::mutex;
  static auto* const registry = new std::map<std::string, std::weak_ptr<NamedLock::Shared>>;
  std::lock_guard<std::mutex> hold(*registryGuard);
  if (auto existing = (*registry)[name].lock()) return existing;
  auto created = std::make_shared<NamedLock::Shared>();
  created->file = fileNameOf(name);
  (*registry)[name] = created;
  return created;
}

}  // namespace

std::string NamedLock::lockFolder() {
  const lock_folder::Opened folders = openLockFolders();
  return folders.found() ? folders.paths.front() : std::string();
}

std::string NamedLock::lockFilePath(const std::string& name) {
  const std::string folder = lockFolder();
  return folder.empty() ? folder : folder + "/" + fileNameOf(name);
}

std::vector<std::string> NamedLock::takeFolderNotes() {
  std::lock_guard<std::mutex> hold(folderNotes().guard);
  std::vector<std::string> notes;
  notes.swap(folderNotes().pending);
  return notes;
}

NamedLock::NamedLock(const std::string& name) : shared_(sharedFor(name)) {}

NamedLock::~NamedLock() = default;

NamedLock::Hold NamedLock::acquireHold(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(shared_->guard);
  if (shared_->depth > 0 && shared_->owner == self) {
    ++shared_->depth;
    return shared_->fileHeld ? Hold::AllProcesses : Hold::ThisProcess;
  }
  if (!shared_->released.wait_until(hold, deadline, [this] { return shared_->depth == 0; })) return Hold::None;
  // From here this thread owns the lock within the process, whatever the other processes do.
  shared_->owner = self;
  shared_->depth = 1;
  shared_->fileHeld = false;
  hold.unlock();
  const FileLock file = lockFilesBefore(*shared_, deadline);
  hold.lock();
  if (file == FileLock::Unavailable) {
    shared_->depth = 0;
    shared_->owner = std::thread::id();
    shared_->released.notify_one();
    return Hold::Unavailable;
  }
  shared_->fileHeld = file == FileLock::Held;
  return shared_->fileHeld ? Hold::AllProcesses : Hold::ThisProcess;
}

bool NamedLock::acquire(std::chrono::milliseconds timeout) {
  Hold held = acquireHold(timeout);
  if (held == Hold::AllProcesses) return true;
  if (held == Hold::ThisProcess) release();
  return false;
}

void NamedLock::release() {
  std::lock_guard<std::mutex> hold(shared_->guard);
  if (shared_->depth <= 0 || shared_->owner != std::this_thread::get_id()) return;
  if (--shared_->depth == 0) {
    if (shared_->fileHeld) shared_->unlockFirst(shared_->fds.size());
    shared_->fileHeld = false;
    shared_->owner = std::thread::id();
    shared_->released.notify_one();
  }
}

}  // namespace platform
