#pragma once
// Named locks shared by processes, with a time-out.
//
// A name of the machine's, such as "Global\Velqor_SharedDLL_Critical_Lock", maps to one lock file
// in the machine's folder, /run/velqor (lock_folder::openMachine: root's, so that no user but root
// can make, replace or remove it), which every process of every user takes. Any other name, and a
// name of the machine's where that file cannot be had (no root process made it yet, a sandbox
// that does not see it), maps to a lock file in each of the user's lock folders
// (platform/lock/lock_folder.h: folders only that user can create files in, so that no other local
// user can hold the lock or make it go unheld). Across processes the kernel's lock on each file
// excludes (platform/lock/lock_file.h: a record lock, which dies with its process); inside the
// process the threads take turns in the order they came, and the holding thread may take the lock
// again (a nested hold, as device enumeration does).
//
// Waiting. A process waits for the files in the kernel's own queue of the files' waiters, on a
// thread of its own (the queue thread, kept for a second after its last wait so that a busy lock
// does not make one per turn), while the waiting thread watches the time: the kernel wakes the
// waiters when the holder lets go or dies (all of them: they race, and the one that queued first
// mostly wins), and a waiter that is stopped or killed holds no place, so it keeps no one waiting.
// A process that lets go while others wait gives way (platform/lock/give_way.h): its next turn
// tries only once those that began to wait before it let go took the files or stopped waiting (or
// 40 ms passed), so turns pass from process to process; a waiter whose process the kernel shows
// stopped, or not running although the files are free, is not waited for.
// The time-out counts only time without progress, and progress is the kernel's word that a turn
// began: a waiter asks who holds the files every 50 ms, and a process it had not seen hold them
// took them. Each process counts once in a wait, so no process can lengthen another's wait but by
// letting go to another: a holder that keeps the lock, working or not, whatever it does with it
// (turns its lock into a reader's and back, shares it with readers, passes it to another process
// through them), costs each waiter one time-out, and a relay of K processes at most K; so does one
// the waiter cannot name (in a pid namespace it does not see), unless the waiter sees the files
// free before it takes them. No wait lasts longer than 12 time-outs (a minute for a request), far
// above what a crowd of 16 processes on a slow token needs (bench/handler/handler_crowd_bench.cpp).
// A thread of this process waits for the thread that holds the turn as long as that thread's turn
// moves on (each nested hold is a step of it).
//
// Giving up. A wait that gives up on another process answers ThisProcess: the threads of this
// process still take turns, and the queue thread stays in the queue, so the turn takes the other
// processes out as soon as their holder lets go and keeps them out to its end. A wait that gives
// up on a thread of this process answers None. A folder whose lock file cannot be made (another
// user filled /tmp) is left out while the file is held in a folder every process of the user
// meets; when no private folder or no such file can be had, nothing is held (Unavailable).
//
// One lock state per name and process, kept while the process runs: the objects of a name share it
// however they come and go, and the process never opens a lock file twice.
//
// A forked child holds nothing of what its parent held, and keeps none of it held once the parent
// is gone; whatever the parent's threads were doing at the fork, the child's first lock starts its
// state afresh. A wait can let a fork of another thread through (ForksWhileWaiting::Pass).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class NamedLock {
 public:
  explicit NamedLock(const std::string& name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  enum class Hold {
    None,          // nothing is held: another thread of ours kept it past the time-out
    Unavailable,   // nothing is held: no private lock file can be had (see takeFolderNotes)
    ThisProcess,   // the threads of this process are serialised; another process kept the file
    AllProcesses,  // the whole lock is held
  };
  // However the lock moves, no wait lasts longer than this many time-outs.
  static constexpr int kLongestWaitInTimeOuts = 12;

  static bool holdsSomething(Hold hold) { return hold == Hold::ThisProcess || hold == Hold::AllProcesses; }

  // Whether a fork made by another thread waits for this thread's wait. Pass lets go of this
  // library's fork gate (platform/fork_gate.h) while the thread waits: only for a caller that holds
  // nothing a forked child would use.
  enum class ForksWhileWaiting { Wait, Pass };

  // Waits while the lock moves on, giving up once it did not for `timeout`. When
  // holdsSomething(answer), the thread holds the lock (once more, when it held it) and gives it
  // back with release(). A thread that holds it already never waits. An exception (no memory)
  // leaves nothing taken. `waitedItsLongest`, when given, tells whether a wait that gave up ended
  // at its longest (the lock still moved) rather than after a time-out without progress.
  Hold acquireHold(std::chrono::milliseconds timeout, ForksWhileWaiting forks = ForksWhileWaiting::Wait,
                   bool* waitedItsLongest = nullptr);
  // All or nothing: true when this thread now holds the whole lock; false holds nothing.
  bool acquire(std::chrono::milliseconds timeout);
  // Gives back one acquisition of the calling thread.
  void release();
  // For a holder whose turn costs the next process dearly (a token that agrees a new key with
  // whichever process comes): once the turn ends, the whole lock serves this process's next turns
  // that follow within 5 ms of each other and that, lasting as long as the turn before, end within
  // 40 ms of the take. Only while this thread holds the whole lock. Once the slice is over the
  // process gives way as at every release while another process waits.
  void keepForThisProcess();
  // True while the calling thread holds its turn in this process.
  bool heldByThisThread() const;
  // True while the calling thread holds the whole lock (a turn that went on without the other
  // processes holds it from the moment they let go).
  bool heldWholeByThisThread() const;

  // The first of the folders the lock `name` goes to now (made when missing); empty when there is
  // none.
  static std::string lockFolder(const std::string& name = "");
  // The lock file that carries a name, e.g. /tmp/velqor-locks-1000/Global_Velqor_SharedDLL_Critical_Lock.
  static std::string lockFilePath(const std::string& name);
  // Why folders were passed over or none was had, each reason once per process: what was not
  // given out before.
  static std::vector<std::string> takeFolderNotes();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Holds a named lock for a scope, as much of it as could be had within the time-out.
class NamedLockGuard {
 public:
  NamedLockGuard(NamedLock& lock, std::chrono::milliseconds timeout)
      : lock_(lock), hold_(lock.acquireHold(timeout)) {}
  ~NamedLockGuard() {
    if (NamedLock::holdsSomething(hold_)) lock_.release();
  }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

  // True when the whole lock is held.
  bool acquired() const { return hold_ == NamedLock::Hold::AllProcesses; }
  NamedLock::Hold hold() const { return hold_; }

 private:
  NamedLock& lock_;
  NamedLock::Hold hold_;
};

}  // namespace platform
