#include "platform/file_release_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/closed_in_forked_child.h"
#include "platform/fresh_in_forked_child.h"

namespace platform {
namespace {

// A touch (both times set) and a change of links show as IN_ATTRIB; a holder's exit or death
// closes the file it opened for writing.
constexpr uint32_t kReleaseEvents = IN_ATTRIB | IN_CLOSE_WRITE;

using Clock = std::chrono::steady_clock;

timespec relative(Clock::duration wait) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  timespec span {};
  span.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  span.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return span;
}

// ppoll measures its wait on the monotonic clock: a step of the wall clock does not stretch it.
void pollUntil(int fd, Clock::time_point end) {
  const Clock::duration left = end - Clock::now();
  if (left <= Clock::duration::zero()) return;
  const timespec wait = relative(left);
  pollfd watched {fd, POLLIN, 0};
  ::ppoll(&watched, fd >= 0 ? 1 : 0, &wait, nullptr);
}

}  // namespace

// The process's instance and what its readers found, per watch.
struct FileReleaseWatch::Watches {
  std::mutex guard;
  std::condition_variable drained;
  int events = -1;                   // the inotify instance; -1 until one could be had
  bool reading = false;              // a thread sleeps in ppoll on it and reads for all
  std::map<int, uint64_t> counts;    // per watch: its events so far
  std::map<int, int> users;          // per watch: the objects on it (a file watched twice has one)

  // Reads what is there without waiting, under `guard`.
  void drain() {
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = ::read(events, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          for (auto& count : counts) ++count.second;  // events were lost: any file may be free
        } else if (auto found = counts.find(event->wd); found != counts.end()) {
          ++found->second;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

// Never destroyed: a thread may wait while the process exits. A forked child, whose copy may have
// been in use by threads it does not have (its guard held, a reader half way through), starts a
// new one (its copy of the instance is closed as it starts). Made before any code runs.
FileReleaseWatch::Watches* FileReleaseWatch::watchesOfThisProcess() {
  static fresh_in_forked_child::PerProcess<Watches> watches;
  return &watches.get();
}

FileReleaseWatch::FileReleaseWatch(int fd) : watches_(watchesOfThisProcess()) {
  Watches& watches = *watches_;
  std::lock_guard<std::mutex> hold(watches.guard);
  if (watches.events < 0) {
    watches.events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    closed_in_forked_child::add(watches.events);
  }
  if (watches.events < 0) return;  // the user's instances are used up: slices alone
  // The open file itself, not its name: the name may have been given to another file meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  watch_ = ::inotify_add_watch(watches.events, self.c_str(), kReleaseEvents);
  if (watch_ < 0) return;
  ++watches.users[watch_];
  watches.counts.emplace(watch_, 0);
}

FileReleaseWatch::~FileReleaseWatch() {
  if (watch_ < 0) return;
  std::lock_guard<std::mutex> hold(watches_->guard);
  if (--watches_->users[watch_] > 0) return;
  ::inotify_rm_watch(watches_->events, watch_);
  watches_->users.erase(watch_);
  watches_->counts.erase(watch_);
}

uint64_t FileReleaseWatch::seen() const {
  if (watch_ < 0) return 0;
  std::lock_guard<std::mutex> hold(watches_->guard);
  return watches_->counts[watch_];
}

void FileReleaseWatch::sleepUntil(uint64_t seen, Clock::time_point until) const {
  const Clock::time_point end = std::min(until, Clock::now() + kSlice);
  if (watch_ < 0) return pollUntil(-1, end);
  std::unique_lock<std::mutex> hold(watches_->guard);
  while (watches_->counts[watch_] == seen && Clock::now() < end) {
    if (watches_->reading) {
      watches_->drained.wait_until(hold, end);
      continue;
    }
    watches_->reading = true;
    const int events = watches_->events;
    hold.unlock();
    pollUntil(events, end);
    hold.lock();
    watches_->drain();
    watches_->reading = false;
    watches_->drained.notify_all();
  }
}

}  // namespace platform
