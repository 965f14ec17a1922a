#pragma once
// Sleeps until a locked file may have been let go: its holder touched it as it released it, or a
// process that had it open for writing closed it (a holder that died closes it). Made before the
// waiter's next try, so that no release after that try goes unseen. Where no such event comes (a
// network file system, whose other hosts' releases are not seen here; a holder of a version that
// does not touch the file; no watch to be had) each sleep ends after a short slice instead, so a
// release is seen at the latest one slice late.
//
// The watches of a process share one inotify instance, made when the process first waits and
// kept for its life (a user has few, and closing one waits for the kernel to retire its watches);
// a forked child makes its own. Whichever waiting thread finds nobody reading it reads it for all.
#include <chrono>
#include <cstdint>

namespace platform {

class FileReleaseWatch {
 public:
  // Watches the file open as `fd`.
  explicit FileReleaseWatch(int fd);
  ~FileReleaseWatch();
  FileReleaseWatch(const FileReleaseWatch&) = delete;
  FileReleaseWatch& operator=(const FileReleaseWatch&) = delete;

  // How many events the file has had: taken before a try, and given to sleepUntil after it.
  uint64_t seen() const;
  // Returns once the file has had an event since `seen`, after a slice, or at `until`, whichever
  // is first.
  void sleepUntil(uint64_t seen, std::chrono::steady_clock::time_point until) const;

  static constexpr std::chrono::milliseconds kSlice{10};

 private:
  struct Watches;
  static Watches* watchesOfThisProcess();

  Watches* watches_;
  int watch_ = -1;
};

}  // namespace platform
