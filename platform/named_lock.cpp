#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/environment.h"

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
  pid_t openedBy = 0;  // a forked child must not share the parent's open file (and so its flock)
  std::string folder;  // fixed when the name is first used in the process
  std::string file;

  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string lockFolder() {
  std::string folder = environment::pathValue("VELQOR_LOCK_DIR");
  if (!folder.empty()) return folder;
  return "/tmp/velqor-locks";
}

std::mutex& problemGuard() {
  static std::mutex guard;
  return guard;
}

std::string& lastFolderProblem() {
  static std::string problem;
  return problem;
}

void noteFolderProblem(const std::string& problem) {
  std::lock_guard<std::mutex> hold(problemGuard());
  lastFolderProblem() = problem;
}

// A lock folder another user could swap or empty under us would let that user take our locks
// (or make us follow a link): only a real directory of root's or ours is used, and one others may
// write to needs the sticky bit. Answers an open descriptor of it, or -1 with the reason noted.
int openLockFolder(const std::string& folder) {
  // Every local user may create lock files here; the sticky bit keeps them from removing others'.
  // chmod, unlike mkdir, is not narrowed by the umask (which belongs to the host process).
  if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 01777);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    noteFolderProblem(folder + " is not a directory that can be opened (errno " + std::to_string(errno) + ")");
    return -1;
  }
  struct stat info {};
  std::string problem;
  if (::fstat(dir, &info) != 0 || !S_ISDIR(info.st_mode)) {
    problem = folder + " is not a directory";
  } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    problem = folder + " belongs to another user";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    problem = folder + " may be written by others but has no sticky bit";
  }
  noteFolderProblem(problem);
  if (problem.empty()) return dir;
  ::close(dir);
  return -1;
}

std::string fileNameOf(const std::string& name) {
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  return file;
}

// Opened without following a link, and never inherited by a program the host starts. The file is
// created private and then opened up to every local user with fchmod, so the host's umask is
// neither relied on nor changed.
int openLockFile(const std::string& folder, const std::string& file) {
  int dir = openLockFolder(folder);
  if (dir < 0) return -1;
  int fd = ::openat(dir, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0666) ::fchmod(fd, 0666);
  return fd;
}

std::shared_ptr<NamedLock::Shared> sharedFor(const std::string& name) {
  // Kept for the life of the process: a thread still inside a core-library call while the process
  // exits (a device monitor left in its last call) takes a lock after static destruction began.
  static std::mutex* const registryGuard = new std::mutex;
  static auto* const registry = new std::map<std::string, std::weak_ptr<NamedLock::Shared>>;
  std::lock_guard<std::mutex> hold(*registryGuard);
  if (auto existing = (*registry)[name].lock()) return existing;
  auto created = std::make_shared<NamedLock::Shared>();
  created->folder = lockFolder();
  created->file = fileNameOf(name);
  (*registry)[name] = created;
  return created;
}

// Called only by the thread that owns the lock within the process.
bool tryFileLock(NamedLock::Shared& shared) {
  if (shared.fd >= 0 && shared.openedBy != ::getpid()) {
    ::close(shared.fd);
    shared.fd = -1;
  }
  if (shared.fd < 0) {
    shared.openedBy = ::getpid();
    shared.fd = openLockFile(shared.folder, shared.file);
    if (shared.fd < 0) return false;
  }
  return ::flock(shared.fd, LOCK_EX | LOCK_NB) == 0;
}

// flock offers no timed wait: poll it until the deadline. A folder that is refused gives up at
// once (there is no file lock to wait for).
bool lockFileBefore(NamedLock::Shared& shared, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::microseconds(200);
  while (!tryFileLock(shared)) {
    if (shared.fd < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return true;
}

}  // namespace

std::string NamedLock::lockFilePath(const std::string& name) { return lockFolder() + "/" + fileNameOf(name); }

std::string NamedLock::folderProblem() {
  std::lock_guard<std::mutex> hold(problemGuard());
  return lastFolderProblem();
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
  const bool fileHeld = lockFileBefore(*shared_, deadline);
  hold.lock();
  shared_->fileHeld = fileHeld;
  return fileHeld ? Hold::AllProcesses : Hold::ThisProcess;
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
