/*
 * Edits hive files under one writers' lock. WriterLock takes a process-wide recursive mutex and
 * then an flock on "<path>.lock". readHive reads the current text and mode, the caller's change
 * edits a HiveDocument built from that text, and replaceHive writes a temporary file beside the
 * hive and renames it over the hive. editHiveFile does all of this in one call. HiveEditScope
 * keeps the lock, the text as read and the document open across several changes that editHive
 * routes to it through the thread-local openScope, and writes only in commit().
 */
#include "platform/registry_writer.h"
#include "platform/registry_text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

namespace platform::registry {
namespace {

// Held by a whole scope, whose changes take it again on the same thread.
std::recursive_mutex& writersMutex() {
  // A function-local static, so it is built at first use. It is recursive because a scope holds it
  // while an edit of another hive on the same thread takes it again through editHiveFile.
  static std::recursive_mutex mutex;
  return mutex;
}

// The writers' lock on a hive file: this process's threads, and other processes through one lock
// file beside the hive.
class WriterLock {
 public:
  // The mutex is locked in the initializer, before any folder or lock file is touched. On any
  // error it stays locked until the destructor runs.
  explicit WriterLock(const std::string& path) : inProcess_(writersMutex()) {
    const std::filesystem::path file(path);
    std::error_code error;
    // A bare file name has no parent path, so no folder is made for it.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
      error_ = error.value();
      return;
    }
    // The lock file is created when missing. It is never removed.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock waits until every other process has released its lock. If open succeeded but flock
    // failed, fd_ stays open and the destructor closes it.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) error_ = errno;
  }
  ~WriterLock() {
    // The body drops the flock and closes the file before inProcess_ is destroyed, so the mutex is
    // released last.
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  int error() const { return error_; }

 private:
  // The first member, so it is initialized and locked before the constructor body opens the lock
  // file.
  std::unique_lock<std::recursive_mutex> inProcess_;
  int fd_ = -1;
  int error_ = 0;
};

// A hive file as read: its text and mode (0644 and no text for a missing file), or the error.
struct HiveText {
  int error = 0;
  std::string text;
  // The mode kept when the hive file does not exist yet, and so given to a new file.
  mode_t mode = 0644;
};

HiveText readHive(const std::string& path) {
  HiveText read;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT leaves error at 0 and text empty, so a missing hive reads as an empty document.
    if (errno != ENOENT) read.error = errno;
    return read;
  }
  struct stat info {};
  // If fstat fails, the mode stays 0644. The mask keeps the permission and set-id bits and drops
  // the file type.
  if (::fstat(fd, &info) == 0) read.mode = info.st_mode & 07777;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error keeps the partial text, but callers stop on read.error before using it.
    if (got < 0) read.error = errno;
    if (got <= 0) break;
    read.text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return read;
}

// Replaces the file by one holding `text`, renamed over it; nothing when the text is what was read.
// 0, or the error.
int replaceHive(const std::string& path, const HiveText& read, const std::string& text) {
  // An unchanged text touches nothing. This includes a missing file whose new text is also empty,
  // so no file is created for it.
  if (text == read.text) return 0;
  // The temporary file sits in the hive's folder, so the rename stays on one filesystem. mkstemp
  // replaces the X's in place, which is why it gets a writable buffer.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return errno;
  // mkstemp creates the file with mode 0600. fchmod gives it the mode that was read, or 0644 for a
  // new file.
  bool written = ::fchmod(fd, read.mode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  int saved = written ? 0 : errno;
  // The data is flushed before the rename, so the name never points at unwritten data.
  if (written && ::fsync(fd) != 0) {
    saved = errno;
    written = false;
  }
  ::close(fd);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    saved = errno;
    written = false;
  }
  if (written) return 0;
  ::unlink(temporary.c_str());
  return saved ? saved : EIO;
}

std::string notChanged(const std::string& path, const std::string& why) {
  return "Settings file " + path + " not changed: " + why;
}

// The innermost live scope of this thread. Scopes chain through outer_, so they must end in the
// reverse order they began.
thread_local HiveEditScope* openScope = nullptr;

}  // namespace

// Maps an errno value to a status. For example, EROFS gives kStatusAccessDenied and ENOSPC gives
// kStatusUnsuccessful.
int32_t statusForErrno(int error) {
  switch (error) {
    case 0: return kStatusSuccess;
    case EACCES:
    case EPERM:
    case EROFS: return kStatusAccessDenied;
    default: return kStatusUnsuccessful;
  }
}

int32_t editHiveFile(const std::string& path, Hive hive, const std::function<void(HiveDocument&)>& change) {
  // A hive with no known file gives ENOENT, which maps to kStatusUnsuccessful.
  if (path.empty()) return statusForErrno(ENOENT);
  WriterLock lock(path);
  if (lock.error()) return statusForErrno(lock.error());
  const HiveText read = readHive(path);
  if (read.error) return statusForErrno(read.error);
  HiveDocument document(hive, read.text);
  // The change runs while the lock is held, so no other writer can change the file between the
  // read and the replace.
  change(document);
  if (document.unreadable()) {
    text::tellNotice(notChanged(path, *document.unreadable()));
    return kStatusRegistryCorrupt;
  }
  return statusForErrno(replaceHive(path, read, document.text()));
}

int32_t editHive(Hive hive, const std::function<void(HiveDocument&)>& change) {
  // Only a scope for the same hive takes the change. Other hives are edited and written at once,
  // even while a scope is open.
  if (openScope && openScope->hive_ == hive) return openScope->change(change);
  return editHiveFile(hiveFile(hive), hive, change);
}

struct HiveEditScope::Open {
  Open(const std::string& path, Hive hive)
      : lock(path), read(lock.error() ? HiveText{} : readHive(path)), document(hive, read.text) {}
  WriterLock lock;
  HiveText read;
  HiveDocument document;
};

// Pushes this scope as the thread's innermost one. The destructor pops it, and open_ is destroyed
// after the body, releasing the lock without writing.
HiveEditScope::HiveEditScope(Hive hive) : hive_(hive), path_(hiveFile(hive)), outer_(openScope) { openScope = this; }

HiveEditScope::~HiveEditScope() { openScope = outer_; }

int32_t HiveEditScope::fail(int32_t status, const std::string& why) {
  status_ = status;
  // The hive's name stands in the message when no path is known.
  failure_ = notChanged(path_.empty() ? text::hiveName(hive_) : path_, why);
  return status;
}

int32_t HiveEditScope::change(const std::function<void(HiveDocument&)>& change) {
  // After a failure, every later change returns that status without running.
  if (status_ != kStatusSuccess) return status_;
  if (path_.empty()) return fail(statusForErrno(ENOENT), "no folder is known for it");
  if (!open_) {
    // The lock is taken and the file is read only at the first change. The lock is held until the
    // scope ends.
    open_ = std::make_unique<Open>(path_, hive_);
    // A lock error takes precedence over a read error.
    if (int error = open_->lock.error() ? open_->lock.error() : open_->read.error) {
      return fail(statusForErrno(error), std::strerror(error));
    }
  }
  change(open_->document);
  // The document keeps whatever the change made, but the failure status stops commit() from
  // writing it.
  if (open_->document.unreadable()) return fail(kStatusRegistryCorrupt, *open_->document.unreadable());
  return kStatusSuccess;
}

int32_t HiveEditScope::commit() {
  // When no change ever ran, open_ is null and commit() returns success without writing.
  if (status_ != kStatusSuccess || !open_) return status_;
  if (int error = replaceHive(path_, open_->read, open_->document.text())) {
    return fail(statusForErrno(error), std::strerror(error));
  }
  return kStatusSuccess;
}

}  // namespace platform::registry
