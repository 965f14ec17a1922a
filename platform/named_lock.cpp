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

namespace platform {

// One per name and process: every NamedLock object of that name shares it. The threads of the
// process take turns through `owner` (a recursive lock with a timed wait, made of a mutex and a
// condition variable); the holding thread holds the flock while `depth` is above 0.
struct NamedLock::Shared {
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  int depth = 0;
  int fd = -1;
  pid_t openedBy = 0;  // a forked child must not share the parent's open file (and so its flock)
  std::string path;

  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string lockFolder() {
  if (const char* folder = std::getenv("VELQOR_LOCK_DIR"); folder && *folder) return folder;
  return "/tmp/velqor-locks";
}

// Every local user may create lock files here; the sticky bit keeps them from removing others'.
void ensureLockFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);
}

int openLockFile(const std::string& path) {
  mode_t old = ::umask(0);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  ::umask(old);
  return fd;
}

std::shared_ptr<NamedLock::Shared> sharedFor(const std::string& name) {
  static std::mutex registryGuard;
  static std::map<std::string, std::weak_ptr<NamedLock::Shared>> registry;
  std::lock_guard<std::mutex> hold(registryGuard);
  if (auto existing = registry[name].lock()) return existing;
  auto created = std::make_shared<NamedLock::Shared>();
  created->path = NamedLock::lockFilePath(name);
  registry[name] = created;
  return created;
}

// Called by the thread that owns the lock within the process.
bool tryFileLock(NamedLock::Shared& shared) {
  if (shared.fd >= 0 && shared.openedBy != ::getpid()) {
    ::close(shared.fd);
    shared.fd = -1;
  }
  if (shared.fd < 0) {
    shared.openedBy = ::getpid();
    ensureLockFolder(lockFolder());
    shared.fd = openLockFile(shared.path);
    if (shared.fd < 0) return false;
  }
  return ::flock(shared.fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::string NamedLock::lockFilePath(const std::string& name) {
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  return lockFolder() + "/" + file;
}

NamedLock::NamedLock(const std::string& name) : shared_(sharedFor(name)) {}

NamedLock::~NamedLock() = default;

bool NamedLock::acquire(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(shared_->guard);
  if (shared_->depth > 0 && shared_->owner == self) {
    ++shared_->depth;
    return true;
  }
  if (!shared_->released.wait_until(hold, deadline, [this] { return shared_->depth == 0; })) return false;
  // This thread owns the lock within the process; now the other processes. flock offers no timed
  // wait: poll it until the deadline.
  auto pause = std::chrono::microseconds(200);
  while (!tryFileLock(*shared_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    hold.unlock();
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
    hold.lock();
    if (shared_->depth > 0) {  // another thread of ours got it meanwhile: wait for it again
      if (!shared_->released.wait_until(hold, deadline, [this] { return shared_->depth == 0; })) return false;
    }
  }
  shared_->owner = self;
  shared_->depth = 1;
  return true;
}

void NamedLock::release() {
  std::lock_guard<std::mutex> hold(shared_->guard);
  if (shared_->depth <= 0 || shared_->owner != std::this_thread::get_id()) return;
  if (--shared_->depth == 0) {
    ::flock(shared_->fd, LOCK_UN);
    shared_->owner = std::thread::id();
    shared_->released.notify_one();
  }
}

}  // namespace platform
