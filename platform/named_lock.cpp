#include "platform/named_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/lock_folder.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {
namespace {

// What a lock file holds: a mutex shared by every process that maps the file. A waiter sleeps
// until it is released or the time is up; when its holder dies (or only the holding thread ends),
// the kernel hands it to the next waiter, which takes it as abandoned, i.e. acquired.
struct LockPage {
  uint64_t ready;  // kReady once the mutex is set up
  pthread_mutex_t mutex;
};
// "VQLK" and the size of the mutex: a file set up by a build of another layout is not taken as set up.
constexpr uint64_t kReady = 0x56514c4b00000000ull | sizeof(pthread_mutex_t);

struct MappedFile {
  int fd = -1;
  LockPage* page = nullptr;
};

void unmap(MappedFile& file) {
  if (file.page != nullptr) ::munmap(file.page, sizeof(LockPage));
  if (file.fd >= 0) ::close(file.fd);
  file = MappedFile();
}

}  // namespace

// One per name and process: every NamedLock object of that name shares it. The threads of the
// process take turns through `owner` (a recursive lock with a timed wait, made of a mutex and a
// condition variable); only the owning thread touches `files`, and it holds the mutex of each
// while `fileHeld` is set.
struct NamedLock::Shared {
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  int depth = 0;
  bool fileHeld = false;
  pid_t statePid = ::getpid();        // the process whose threads owner and depth are about
  std::vector<MappedFile> files;      // the lock file in each of the user's folders
  pid_t openedBy = 0;                 // a forked child maps the files anew
  std::vector<std::string> openedIn;  // the folders of files
  std::string file;

  ~Shared() {
    // The last object of the name went while one of our threads still held the lock: the pages
    // stay mapped, as that thread's list of held robust mutexes still points into them.
    if (fileHeld && statePid == ::getpid()) {
      for (MappedFile& mapped : files) ::close(mapped.fd);
      return;
    }
    closeFiles();
  }
  void closeFiles() {
    for (MappedFile& mapped : files) unmap(mapped);
    files.clear();
    openedIn.clear();
  }
  void unlockFirst(size_t count) {
    for (size_t i = 0; i < count && i < files.size(); ++i) ::pthread_mutex_unlock(&files[i].page->mutex);
  }
  // A forked child has only the thread that forked: what the parent's threads held is not its own
  // (the mutexes stay the parent's, whose threads release them).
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

bool setUp(LockPage& page) {
  pthread_mutexattr_t attributes;
  if (::pthread_mutexattr_init(&attributes) != 0) return false;
  const bool done = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    ::pthread_mutex_init(&page.mutex, &attributes) == 0;
  ::pthread_mutexattr_destroy(&attributes);
  if (done) __atomic_store_n(&page.ready, kReady, __ATOMIC_RELEASE);
  return done;
}

bool isReady(const LockPage* page) { return __atomic_load_n(&page->ready, __ATOMIC_ACQUIRE) == kReady; }

LockPage* mapPage(int fd) {
  void* mapped = MAP_FAILED;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(sizeof(LockPage))) {
    mapped = ::mmap(nullptr, sizeof(LockPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (mapped != MAP_FAILED && isReady(static_cast<LockPage*>(mapped))) return static_cast<LockPage*>(mapped);
  // The file's first use: one process sets the mutex up, under a flock held only meanwhile.
  int locked;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  bool ok = locked == 0 && ::fstat(fd, &info) == 0;
  if (ok && info.st_size < static_cast<off_t>(sizeof(LockPage))) {
    ok = ::ftruncate(fd, static_cast<off_t>(sizeof(LockPage))) == 0;
  }
  if (ok && mapped == MAP_FAILED) {
    mapped = ::mmap(nullptr, sizeof(LockPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = mapped != MAP_FAILED;
  }
  if (ok && !isReady(static_cast<LockPage*>(mapped))) ok = setUp(*static_cast<LockPage*>(mapped));
  if (locked == 0) ::flock(fd, LOCK_UN);
  if (ok) return static_cast<LockPage*>(mapped);
  if (mapped != MAP_FAILED) ::munmap(mapped, sizeof(LockPage));
  return nullptr;
}

// Opened without following a link, and never inherited by a program the host starts. The folder
// is the user's own, so the file stays private to the user as well.
MappedFile openLockFile(int folder, const std::string& path, const std::string& file) {
  MappedFile opened;
  opened.fd = ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat info {};
  if (opened.fd >= 0 && ::fstat(opened.fd, &info) == 0 && S_ISREG(info.st_mode)) opened.page = mapPage(opened.fd);
  if (opened.page == nullptr) {
    folderNotes().note(path + "/" + file + " is not a plain file that can be opened: the lock is not taken");
    unmap(opened);
  }
  return opened;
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
    MappedFile opened = openLockFile(folders.fds[i], folders.paths[i], shared.file);
    if (opened.page == nullptr) {
      shared.closeFiles();
      return false;
    }
    shared.files.push_back(opened);
  }
  shared.openedBy = ::getpid();
  shared.openedIn = folders.paths;
  return true;
}

enum class PageLock { Held, Busy, Unrecoverable, Failed };

timespec wallClockIn(std::chrono::steady_clock::duration wait) {
  // The wait is cut in slices, so that a step of the wall clock cannot stretch it much.
  const auto slice = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(250));
  timespec at {};
  ::clock_gettime(CLOCK_REALTIME, &at);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
  at.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
  at.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
  if (at.tv_nsec >= 1000000000) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000;
  }
  return at;
}

// ThreadSanitizer takes a timed wait that ends with an abandoned mutex for no lock at all (and the
// release that follows for a wrong one): it is told.
void noteAbandonedTakenAfterWait(pthread_mutex_t& mutex) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(&mutex, __tsan_mutex_try_lock);
  __tsan_mutex_post_lock(&mutex, __tsan_mutex_try_lock, 0);
#else
  (void)mutex;
#endif
}

// Sleeps until the mutex is released (or abandoned) or the deadline passes.
PageLock lockPage(LockPage& page, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    int result;
    const bool waited = left > std::chrono::steady_clock::duration::zero();
    if (!waited) {
      result = ::pthread_mutex_trylock(&page.mutex);
    } else {
      const timespec until = wallClockIn(left);
      result = ::pthread_mutex_timedlock(&page.mutex, &until);
    }
    switch (result) {
      case 0:
        return PageLock::Held;
      case EOWNERDEAD:
        // Its holder died: the lock is released to us, and whatever it guarded is ours to redo.
        if (waited) noteAbandonedTakenAfterWait(page.mutex);
        ::pthread_mutex_consistent(&page.mutex);
        return PageLock::Held;
      case ETIMEDOUT:
      case EBUSY:
      case EINTR:
        if (std::chrono::steady_clock::now() >= deadline) return PageLock::Busy;
        continue;
      case ENOTRECOVERABLE:
        return PageLock::Unrecoverable;
      default:
        return PageLock::Failed;
    }
  }
}

enum class FileLock { Held, Busy, Unavailable };

// Locks the file in each folder, in the folders' order, which every process of the user shares,
// so that no two processes each hold one the other waits for. Called only by the thread that owns
// the lock within the process.
FileLock lockFilesBefore(NamedLock::Shared& shared, std::chrono::steady_clock::time_point deadline) {
  const lock_folder::Opened folders = openLockFolders();
  if (!folders.found()) {
    shared.closeFiles();
    return FileLock::Unavailable;
  }
  if (shared.openedBy != ::getpid() || shared.openedIn != folders.paths) shared.closeFiles();
  if (shared.files.empty() && !openLockFiles(shared, folders)) return FileLock::Unavailable;
  size_t held = 0;
  for (int reopened = 0; held < shared.files.size();) {
    MappedFile& mapped = shared.files[held];
    const PageLock result = lockPage(*mapped.page, deadline);
    if (result == PageLock::Busy) {
      shared.unlockFirst(held);
      return FileLock::Busy;
    }
    if (result == PageLock::Failed) {
      folderNotes().note(folders.paths[held] + " does not take locks");
      shared.unlockFirst(held);
      shared.closeFiles();
      return FileLock::Unavailable;
    }
    const bool named = stillNamed(folders.fds[held], mapped.fd, shared.file);
    if (result == PageLock::Held && named) {
      ++held;
      continue;
    }
    // Removed or replaced while open (the one there now is the one to lock), or left unusable by
    // a holder that died while setting it right (a new one replaces it).
    if (result == PageLock::Held) ::pthread_mutex_unlock(&mapped.page->mutex);
    if (result == PageLock::Unrecoverable && named) ::unlinkat(folders.fds[held], shared.file.c_str(), 0);
    unmap(mapped);
    mapped = openLockFile(folders.fds[held], folders.paths[held], shared.file);
    if (mapped.page == nullptr || ++reopened > 100) {
      shared.unlockFirst(held);
      shared.closeFiles();
      return FileLock::Unavailable;
    }
  }
  return FileLock::Held;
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
