#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/lock_file.h"
#include "platform/lock_folder.h"

namespace platform {

// One per name and process: every NamedLock object of that name shares it. The threads of the
// process take turns through `owner` (a recursive lock with a timed wait, made of a mutex and a
// condition variable); only the owning thread touches `files`, and it holds the kernel's lock on
// each while `fileHeld` is set.
struct NamedLock::Shared {
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  int depth = 0;
  bool fileHeld = false;
  pid_t statePid = ::getpid();        // the process whose threads owner and depth are about
  std::vector<int> files;             // the lock file in each of the user's folders
  pid_t openedBy = 0;                 // the process that opened files
  std::vector<std::string> openedIn;  // the folders of files
  std::string file;

  ~Shared() {
    // The last object of the name went while one of our threads held the lock: nothing can give
    // it back now, and closing the files would let go of it without waking anyone.
    if (fileHeld && statePid == ::getpid()) unlockFirst(files.size());
    closeFiles();
  }
  // In a forked child the parent's descriptors are closed already (closed_in_forked_child.h):
  // their numbers may name other files by now.
  void closeFiles() {
    if (openedBy == ::getpid()) {
      for (int fd : files) lock_file::close(fd);
    }
    files.clear();
    openedIn.clear();
  }
  void unlockFirst(size_t count) {
    for (size_t i = 0; i < count && i < files.size(); ++i) lock_file::unlock(files[i]);
  }
  // A forked child has only the thread that forked: what the parent's threads held is not its own
  // (the files stay locked by the parent, whose threads release them).
  void forgetOtherProcess() {
    if (statePid == ::getpid()) return;
    statePid = ::getpid();
    owner = std::thread::id();
    depth = 0;
    fileHeld = false;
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

// Reached by every thread that takes a lock, also while the process exits: never destroyed.
FolderNotes& folderNotes() {
  static FolderNotes& notes = *new FolderNotes;
  return notes;
}

// The folders the effective user's locks go to now, opened; refusals are noted.
lock_folder::Opened openLockFolders() {
  lock_folder::Opened folders = lock_folder::openAll(lock_folder::places(), ::geteuid());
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

// The file locked is still the one its name gives: one that was removed (e.g. /tmp emptied) or
// replaced while we had it open would lock us out of nobody.
bool stillNamed(int folder, int fd, const std::string& file) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The folder whose file could not be opened, when one could not: the lock is not taken there.
using Unopened = std::string;

bool openLockFiles(NamedLock::Shared& shared, const lock_folder::Opened& folders, Unopened& unopened) {
  shared.openedBy = ::getpid();
  for (size_t i = 0; i < folders.fds.size(); ++i) {
    const int fd = lock_file::open(folders.fds[i], shared.file);
    if (fd < 0) {
      unopened = folders.paths[i];
      shared.closeFiles();
      return false;
    }
    shared.files.push_back(fd);
  }
  shared.openedIn = folders.paths;
  return true;
}

enum class FileLock { Held, Busy, Unavailable, FileUnopened };

// Locks the file in each folder, in the folders' order, which every process of the user shares,
// so that no two processes each hold one the other waits for. Called only by the thread that owns
// the lock within the process.
FileLock lockFilesIn(NamedLock::Shared& shared, const lock_folder::Opened& folders,
                     std::chrono::steady_clock::time_point deadline, Unopened& unopened) {
  if (shared.openedBy != ::getpid() || shared.openedIn != folders.paths) shared.closeFiles();
  if (shared.files.empty() && !openLockFiles(shared, folders, unopened)) return FileLock::FileUnopened;
  size_t held = 0;
  for (int reopened = 0; held < shared.files.size();) {
    int& fd = shared.files[held];
    const lock_file::Taken taken = lock_file::lockBefore(fd, deadline);
    if (taken == lock_file::Taken::Busy) {
      shared.unlockFirst(held);
      return FileLock::Busy;
    }
    if (taken == lock_file::Taken::Failed) {
      folderNotes().note(folders.paths[held] + " does not take file locks");
      shared.unlockFirst(held);
      shared.closeFiles();
      return FileLock::Unavailable;
    }
    if (stillNamed(folders.fds[held], fd, shared.file)) {
      ++held;
      continue;
    }
    // Removed or replaced while open: the one there now is the one to lock.
    lock_file::unlock(fd);
    lock_file::close(fd);
    fd = lock_file::open(folders.fds[held], shared.file);
    if (fd < 0 || ++reopened > 100) {
      if (fd < 0) unopened = folders.paths[held];
      shared.unlockFirst(held);
      shared.closeFiles();
      return fd < 0 ? FileLock::FileUnopened : FileLock::Unavailable;
    }
  }
  return FileLock::Held;
}

// A file that cannot be opened is most often one whose folder went while we looked (a cache
// cleaner emptied ~/.cache): the folders are then looked for again, which finds the set as it is
// now, before the lock is given up as unavailable.
FileLock lockFilesBefore(NamedLock::Shared& shared, std::chrono::steady_clock::time_point deadline) {
  constexpr int kLooks = 3;
  Unopened unopened;
  for (int look = 0; look < kLooks; ++look) {
    const lock_folder::Opened folders = openLockFolders();
    if (!folders.found()) {
      shared.closeFiles();
      return FileLock::Unavailable;
    }
    const FileLock result = lockFilesIn(shared, folders, deadline, unopened);
    if (result != FileLock::FileUnopened) return result;
  }
  folderNotes().note(unopened + "/" + shared.file + " is not a plain file that can be opened: the lock is not taken");
  return FileLock::Unavailable;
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
  shared_->forgetOtherProcess();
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
  shared_->forgetOtherProcess();
  if (shared_->depth <= 0 || shared_->owner != std::this_thread::get_id()) return;
  if (--shared_->depth == 0) {
    if (shared_->fileHeld) shared_->unlockFirst(shared_->files.size());
    shared_->fileHeld = false;
    shared_->owner = std::thread::id();
    shared_->released.notify_one();
  }
}

}  // namespace platform
