#include "platform/lock_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/closed_in_forked_child.h"
#include "platform/file_release_watch.h"

namespace platform::lock_queue {
namespace {

using Clock = std::chrono::steady_clock;

// Slices of sleep (FileReleaseWatch::kSlice) between two looks at the whole queue while the place
// before this one shows nothing.
constexpr int kSlicesBetweenLooks = 10;

// A queue never holds more: a number past it is a fault, and the place is left empty.
constexpr uint64_t kHighestNumber = 1000000;

bool lockedNow(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The number a ticket's name carries after `prefix`; 0 when it is no ticket of that queue.
uint64_t numberOf(const char* name, const std::string& prefix) {
  if (std::string(name).compare(0, prefix.size(), prefix) != 0) return 0;
  const char* digits = name + prefix.size();
  if (*digits < '1' || *digits > '9') return 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(digits, &end, 10);
  return *end == '\0' && number <= kHighestNumber ? number : 0;
}

bool stillNamed(int folder, int fd, const std::string& name) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether someone holds the ticket `name`; one that no one holds is removed (its holder died, or
// left between our listing and our look). A ticket just made and not yet locked by its maker looks
// the same: the maker finds its name gone and takes another.
bool heldTicket(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  closed_in_forked_child::add(fd);
  bool held = true;
  if (lockedNow(fd)) {
    held = false;
    if (stillNamed(folder, fd, name)) ::unlinkat(folder, name.c_str(), 0);
    ::flock(fd, LOCK_UN);
  }
  closed_in_forked_child::remove(fd);
  ::close(fd);
  return held;
}

// Calls `seen(number)` for each held ticket of the queue.
template <typename Seen>
void eachHeldTicket(int folder, const std::string& prefix, Seen&& seen) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const uint64_t number = numberOf(entry->d_name, prefix);
    if (number != 0 && heldTicket(folder, entry->d_name)) seen(number);
  }
  ::closedir(entries);
}

}  // namespace

Place::Place(int folder, const std::string& file) : folder_(folder), prefix_(file + ".waiting.") {
  for (int attempts = 0; attempts < 100; ++attempts) {
    uint64_t highest = 0;
    eachHeldTicket(folder_, prefix_, [&highest](uint64_t number) { highest = std::max(highest, number); });
    for (uint64_t number = highest + 1; number <= kHighestNumber && number <= highest + 100; ++number) {
      const std::string name = prefix_ + std::to_string(number);
      const int fd = ::openat(folder_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
      if (fd < 0) return;  // no ticket can be made here: no queue
      closed_in_forked_child::add(fd);
      if (lockedNow(fd) && stillNamed(folder_, fd, name)) {
        number_ = number;
        fd_ = fd;
        return;
      }
      closed_in_forked_child::remove(fd);
      ::close(fd);  // another waiter has that number (or removed our file as we made it)
    }
  }
}

Place::~Place() {
  if (fd_ < 0) return;
  // The name goes first, while the ticket is still held, so that no one takes a number it frees.
  const std::string name = prefix_ + std::to_string(number_);
  if (stillNamed(folder_, fd_, name)) ::unlinkat(folder_, name.c_str(), 0);
  closed_in_forked_child::remove(fd_);
  ::close(fd_);
}

int Place::placesBefore(uint64_t& nearest) const {
  int before = 0;
  nearest = 0;
  eachHeldTicket(folder_, prefix_, [this, &before, &nearest](uint64_t number) {
    if (number >= number_) return;
    ++before;
    nearest = std::max(nearest, number);
  });
  return before;
}

// The ticket of the place just before this one, watched: its holder's leaving (the ticket's name
// removed, its file closed) wakes this waiter at once.
struct Place::Predecessor {
  Predecessor(int folder, const std::string& name)
      : fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) {
    if (fd < 0) return;
    closed_in_forked_child::add(fd);
    watch = std::make_unique<FileReleaseWatch>(fd);
  }
  ~Predecessor() {
    watch.reset();
    if (fd < 0) return;
    closed_in_forked_child::remove(fd);
    ::close(fd);
  }
  Predecessor(const Predecessor&) = delete;
  Predecessor& operator=(const Predecessor&) = delete;

  int fd;
  std::unique_ptr<FileReleaseWatch> watch;
};

Front Place::waitForFront(int lockFd, std::chrono::milliseconds patience) {
  if (fd_ < 0) return Front::Reached;
  const FileReleaseWatch lockFile(lockFd);
  uint64_t lockEvents = lockFile.seen();
  uint64_t nearest = 0;
  int before = placesBefore(nearest);
  auto holderStuckAt = Clock::now() + patience;
  auto queueStuckAt = holderStuckAt;
  while (before > 0) {
    const Predecessor predecessor(folder_, prefix_ + std::to_string(nearest));
    const uint64_t predecessorEvents = predecessor.watch ? predecessor.watch->seen() : 0;
    // A predecessor that died without an event shows at the next look, a few slices later.
    for (int slices = 0; slices < kSlicesBetweenLooks; ++slices) {
      const auto now = Clock::now();
      if (now >= holderStuckAt) return Front::GaveUp;
      if (now >= queueStuckAt) return Front::Skipped;
      const auto until = std::min(holderStuckAt, queueStuckAt);
      if (predecessor.watch) {
        predecessor.watch->sleepUntil(predecessorEvents, until);
      } else {
        lockFile.sleepUntil(lockEvents, until);
      }
      const uint64_t seen = lockFile.seen();
      if (seen != lockEvents) {
        lockEvents = seen;
        holderStuckAt = Clock::now() + patience;
      }
      if (!predecessor.watch || predecessor.watch->seen() != predecessorEvents) break;
    }
    const int placesNow = placesBefore(nearest);
    if (placesNow < before) queueStuckAt = Clock::now() + patience;
    before = placesNow;
  }
  return Front::Reached;
}

}  // namespace platform::lock_queue
