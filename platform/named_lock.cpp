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
  int fd = -1;
  pid_t openedBy = 0;      // a forked child must not share the parent's open file (and so its flock)
  std::string openedIn;    // the folder fd was opened in
  std::string file;

  ~Shared() { closeFile(); }
  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    openedIn.clear();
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

// The folder the effective user's locks go to now, opened; refusals are noted.
lock_folder::Opened openLockFolder() {
  lock_folder::Opened folder = lock_folder::openFirst(lock_folder::places(), ::geteuid());
  for (const std::string& refusal : folder.refusals) {
    folderNotes().note(refusal + (folder.fd >= 0 ? "; lock files go to " + folder.path : std::string()));
  }
  if (folder.fd < 0) folderNotes().note("no private folder for lock files: locks are not taken");
  return folder;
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
bool stillNamed(int folder, const NamedLock::Shared& shared) {
  struct stat opened {}, named {};
  return ::fstat(shared.fd, &opened) == 0 && ::fstatat(folder, shared.file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

enum class FileLock { Held, Busy, Unavailable };

// flock offers no timed wait: poll it until the deadline. Called only by the thread that owns the
// lock within the process.
FileLock lockFileBefore(NamedLock::Shared& shared, std::chrono::steady_clock::time_point deadline) {
  lock_folder::Opened folder = openLockFolder();
  if (folder.fd < 0) {
    shared.closeFile();
    return FileLock::Unavailable;
  }
  if (shared.openedBy != ::getpid() || shared.openedIn != folder.path) shared.closeFile();
  FileLock outcome = FileLock::Busy;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (shared.fd < 0) {
      shared.fd = openLockFile(folder.fd, folder.path, shared.file);
      if (shared.fd < 0) {
        outcome = FileLock::Unavailable;
        break;
      }
      shared.openedBy = ::getpid();
      shared.openedIn = folder.path;
    }
    if (::flock(shared.fd, LOCK_EX | LOCK_NB) == 0) {
      if (stillNamed(folder.fd, shared)) {
        outcome = FileLock::Held;
        break;
      }
      shared.closeFile();  // drops that flock; the file there now is the one to lock
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      folderNotes().note(folder.path + " does not take file locks (errno " + std::to_string(errno) + ")");
      outcome = FileLock::Unavailable;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  ::close(folder.fd);
  return outcome;
}

std::shared_ptr<NamedLock::Shared> sharedFor(const std::string& name) {
  static std::mutex registryGuard;
  static std::map<std::string, std::weak_ptr<NamedLock::Shared>> registry;
  std::lock_guard<std::mutex> hold(registryGuard);
  if (auto existing = registry[name].lock()) return existing;
  auto created = std::make_shared<NamedLock::Shared>();
  created->file = fileNameOf(name);
  registry[name] = created;
  return created;
}

}  // namespace

std::string NamedLock::lockFolder() {
  lock_folder::Opened folder = openLockFolder();
  if (folder.fd >= 0) ::close(folder.fd);
  return folder.path;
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
  const FileLock file = lockFileBefore(*shared_, deadline);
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
    if (shared_->fileHeld) ::flock(shared_->fd, LOCK_UN);
    shared_->fileHeld = false;
    shared_->owner = std::thread::id();
    shared_->released.notify_one();
  }
}

}  // namespace platform
