#pragma once
// The locks of one exchange, in their order: the cross-process lock "Global\Velqor_SharedDLL_
// Critical_Lock" (shared with every process that loads the library), then the engine mutex that
// serialises this process's exchanges. Failing to take the cross-process lock never fails a
// request: the caller logs it and goes on without it. Such a wait ends only when the lock's holder
// makes no progress for the whole time-out (platform/lock/named_lock.h): turns that keep moving
// are waited for, however many come first.
#include <mutex>

namespace platform {
class NamedLock;
}

namespace engine_locks {

constexpr const char* kSharedLockName = "Global\\Velqor_SharedDLL_Critical_Lock";
constexpr long kRequestTimeoutMs = 5000;
constexpr long kEnumerationTimeoutMs = 30000;

// The step a hold waits for, as its log lines name it: the enumeration ("Locking init : <pid>",
// "Failed to acquire mutex in initDevice, ...") or a request and the exchanges it runs ("Locking :
// <pid>", "... in getDeviceResponse, ..."). A hold that is neither passes a place of its own
// ("in <place>"), which its lines carry too ("Locking in <place> : <pid>").
constexpr const char* kInInitDevice = "in initDevice";
constexpr const char* kInGetDeviceResponse = "in getDeviceResponse";

// Creates the cross-process lock once per process; false (and another attempt at the next call)
// when it cannot be made.
bool createSharedLock();
// Logs, once per process, why a lock folder was passed over or none was had.
void logLockFolderNotes();

// Holds the cross-process lock for a scope (a wait that fails is logged and the scope runs without
// it). The token keeps only the last session key agreed with it, so everything from a session
// challenge to the last request that uses the key it agreed (the resend after a renewed session
// included) must run under one hold: another process's challenge in between would replace the key.
// Holds nest on one thread (the lock is recursive in the process): a nested hold never waits, and
// a scope that went on without the other processes keeps them out from the moment they let go. A
// turn whose wait gave up (or found no lock file) takes, in its nested holds, what it can at once:
// a request waits once, not once per exchange. Take it before any mutex of this process: a fork of
// another thread does not wait while this one waits for the lock.
class SharedHold {
 public:
  explicit SharedHold(long timeoutMs = kRequestTimeoutMs, const char* where = kInGetDeviceResponse);
  ~SharedHold();
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

  // Something is held: at least this process's threads are serialised.
  bool held() const { return held_; }
  // The other processes are locked out now, and were since the turn began: false in a turn that
  // gave up, whatever it took later (the processes that gave up beside it run without the lock).
  bool whole() const;

 private:
  // The lock's own header stays out of this one: X11's headers, which the token manager's code
  // includes beside it, define None.
  platform::NamedLock* lock_ = nullptr;
  const char* where_;
  bool held_ = false;
  bool outermost_ = false;
  bool locked_ = false;  // the outermost hold locked the other processes out ("Locked")
  bool gaveUp_ = false;  // the outermost hold went on without them
};

// A session key was just agreed in this thread's hold: a token that agrees a new key with each
// process that comes would cost the next process a renewal, so the lock serves this process's next
// turns for a short while (platform::NamedLock::keepForThisProcess).
void keepTurnForThisProcess();

std::recursive_mutex& engineMutex();

// This thread holds the cross-process lock now (a turn is open on it).
bool heldByThisThread();

}  // namespace engine_locks
