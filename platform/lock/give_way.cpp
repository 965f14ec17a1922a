#include "platform/lock/give_way.h"

#include <algorithm>

namespace platform {
namespace {

using std::chrono::milliseconds;
using process_state::State;

constexpr milliseconds kGiveWay{40};
constexpr milliseconds kAskAfter{1};
constexpr milliseconds kAskAgain{20};
constexpr std::chrono::seconds kUnseenPassedOver{2};
// The processes passed over that are remembered; one more takes the place of the oldest.
constexpr size_t kMostRemembered = 16;
// How many marks passed over one look steps past.
constexpr int kMostSteps = 8;

bool allFree(const std::vector<int>& files) {
  return std::all_of(files.begin(), files.end(),
                     [](int fd) { return fd < 0 || lock_file::holderOf(fd) == lock_file::kFree; });
}

// The process's threads, read while the files were free before and after: a woken waiter runs, so
// one that sleeps then is not waiting for the files. (Free at one look only, a waiter behind a turn
// that began and ended around the reading would be taken for one.)
process_state::Threads threadsWhileFree(pid_t pid, const std::vector<int>& files, bool& freeThroughout) {
  const bool freeBefore = allFree(files);
  process_state::Threads threads = process_state::threadsOf(pid);
  freeThroughout = freeBefore && allFree(files);
  return threads;
}

bool samePlace(const lock_file::Waiter& a, const lock_file::Waiter& b) {
  return a.pid > 0 ? a.pid == b.pid : a == b;
}

}  // namespace

// Asks the kernel again about a process passed over.
bool GiveWay::stillNotComing(NotComing& known, const std::vector<int>& files) {
  switch (known.why) {
    case Why::Stopped: return process_state::of(known.waiter.pid) == State::Stopped;
    case Why::SleepsWhileFree: {
      bool free = false;
      return threadsWhileFree(known.waiter.pid, files, free).state == State::Sleeps && free;
    }
    case Why::RanWithoutComing: {
      bool free = false;
      process_state::Threads threads = threadsWhileFree(known.waiter.pid, files, free);
      const bool still =
          threads.state == State::Runs && !process_state::shortOfProcessor(known.threads, threads) && free;
      known.threads = std::move(threads);
      return still;
    }
    case Why::Unseen: return false;  // passed over for kUnseenPassedOver, then waited for again
  }
  return false;
}

bool GiveWay::passedOver(const lock_file::Waiter& waiter, const std::vector<int>& files, Clock::time_point now) {
  const auto found = std::find_if(notComing_.begin(), notComing_.end(),
                                  [&waiter](const NotComing& known) { return samePlace(known.waiter, waiter); });
  if (found == notComing_.end()) return false;
  if (now < found->askAgainAt) return true;
  if (!stillNotComing(*found, files)) {
    notComing_.erase(found);
    return false;
  }
  found->askAgainAt = now + kAskAgain;
  return true;
}

lock_file::Waiter GiveWay::firstComing(const std::vector<int>& files, Clock::time_point now) {
  const int first = files.empty() ? -1 : files.front();
  off_t from = 0;
  for (int step = 0; step < kMostSteps; ++step) {
    const lock_file::Waiter waiter = lock_file::firstWaiter(first, from, since_);
    if (waiter.mark == 0 || !passedOver(waiter, files, now)) return waiter;
    from = waiter.mark + 1;
  }
  return {};
}

void GiveWay::passOver(const lock_file::Waiter& waiter, Why why, process_state::Threads threads,
                       Clock::time_point now) {
  if (notComing_.size() >= kMostRemembered) notComing_.erase(notComing_.begin());
  notComing_.push_back({waiter, why, std::move(threads), now + (why == Why::Unseen ? kUnseenPassedOver : kAskAgain)});
}

// A millisecond into the give-way: a stopped process does not come. (One that sleeps may be giving
// way itself, between two looks: only at the end of this give-way, by which time its own is over,
// does sleeping while the files are free tell that it does not come.)
void GiveWay::askFirst(const lock_file::Waiter& waiter, Clock::time_point now) {
  asked_ = waiter;
  askedThreads_ = process_state::threadsOf(waiter.pid);
  if (askedThreads_.state == State::Stopped) passOver(waiter, Why::Stopped, {}, now);
}

// The give-way is over and the mark did not come: unless the kernel says it was kept from coming
// (short of a processor, or the files taken by another), it does not come.
void GiveWay::askAtTheEnd(const lock_file::Waiter& waiter, const std::vector<int>& files, Clock::time_point now) {
  bool free = false;
  process_state::Threads threads = threadsWhileFree(waiter.pid, files, free);
  switch (threads.state) {
    case State::Stopped: passOver(waiter, Why::Stopped, {}, now); break;
    case State::Sleeps:
      if (free) passOver(waiter, Why::SleepsWhileFree, {}, now);
      break;
    case State::Runs:
      if (waiter == asked_ && !process_state::shortOfProcessor(askedThreads_, threads) && free) {
        passOver(waiter, Why::RanWithoutComing, std::move(threads), now);
      }
      break;
    case State::Unknown:
      if (freeThroughout_) passOver(waiter, Why::Unseen, {}, now);
      break;
  }
}

void GiveWay::begin(const std::vector<int>& files) {
  began_ = Clock::now();
  since_ = lock_file::markOfNow();
  first_ = firstComing(files, began_);
  asked_ = {};
  freeThroughout_ = true;
}

bool GiveWay::over(const std::vector<int>& files) {
  if (first_.mark == 0) return true;
  const Clock::time_point now = Clock::now();
  lock_file::Waiter waiting = firstComing(files, now);
  freeThroughout_ = freeThroughout_ && allFree(files);
  const bool end = now >= began_ + kGiveWay;
  if (waiting.mark != 0 && !(waiting == asked_) && now >= began_ + kAskAfter) {
    askFirst(waiting, now);
    waiting = firstComing(files, now);
  }
  if (waiting.mark != 0 && !end) return false;
  if (waiting.mark != 0) askAtTheEnd(waiting, files, now);
  first_ = {};
  return true;
}

}  // namespace platform
