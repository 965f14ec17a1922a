#pragma once
// Giving way: files let go while other processes wait for them are tried by this process's next
// turn only once every process that began to wait before the release (lock_file::markWaiting) took
// them or stopped waiting, looking every quarter of a millisecond, and for 40 ms at most. The
// kernel wakes all the waiters as the files are let go and they race, so a busy process would
// otherwise take turn after turn; and after its kept slice a process waits for the others' turns
// before it starts another. A process that gives way is marked as a waiter too (named_lock.cpp),
// so that the process it gives way to, once it has had its turn, gives way to it in turn rather
// than take turn after turn between its looks; the looks are that close so that the lock lies idle
// no longer than a look once the waiters it gives way to had theirs.
//
// A mark whose process does not come is not waited for, on the kernel's word about its threads
// (process_state.h): a process that is stopped (Ctrl-Z, a debugger), asked a millisecond into the
// give-way; and at its end, by which time a process that was giving way itself has come: one whose
// threads all sleep while the files are free (a woken waiter would run: the mark is a lock of
// another kind), and one that had a processor for the whole give-way and did not come. A waiter
// that is short of processor time (runnable, but it hardly ran) is waited for, up to the 40 ms,
// however often. A process found not coming is passed over at later releases for as long as the
// kernel still says so, asked again every 20 ms: a stopped one costs a busy neighbour a
// millisecond once and a look now and then, one that sleeps 40 ms once, and one that is continued
// is waited for again at once. A process this one cannot look at (in a pid namespace it does not
// see) is passed over when it did not come although the files were free for the whole 40 ms, for
// 2 s.
// Not thread-safe: the lock's turns guard it.
#include <sys/types.h>

#include <chrono>
#include <vector>

#include "platform/lock/lock_file.h"
#include "platform/lock/process_state.h"

namespace platform {

class GiveWay {
 public:
  using Clock = std::chrono::steady_clock;

  // As the files are let go.
  void begin(const std::vector<int>& files);
  // Whether the process's next turn may try the files now.
  bool over(const std::vector<int>& files);

 private:
  enum class Why { Stopped, SleepsWhileFree, RanWithoutComing, Unseen };
  struct NotComing {
    lock_file::Waiter waiter;  // a process, or where its pid is unseen, one mark
    Why why;
    process_state::Threads threads;  // as last asked
    Clock::time_point askAgainAt;
  };
  bool stillNotComing(NotComing& known, const std::vector<int>& files);
  bool passedOver(const lock_file::Waiter& waiter, const std::vector<int>& files, Clock::time_point now);
  lock_file::Waiter firstComing(const std::vector<int>& files, Clock::time_point now);
  void passOver(const lock_file::Waiter& waiter, Why why, process_state::Threads threads, Clock::time_point now);
  void askFirst(const lock_file::Waiter& waiter, Clock::time_point now);
  void askAtTheEnd(const lock_file::Waiter& waiter, const std::vector<int>& files, Clock::time_point now);

  lock_file::Waiter first_;  // the one that had waited longest at the release (none: no give-way)
  off_t since_ = 0;          // the release, as a mark: the waiters given way to marked before it
  Clock::time_point began_;
  bool freeThroughout_ = true;
  lock_file::Waiter asked_;           // the mark whose process was asked this give-way
  process_state::Threads askedThreads_;
  std::vector<NotComing> notComing_;
};

}  // namespace platform
