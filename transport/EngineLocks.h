#pragma once
// The locks of one exchange, in their order: the cross-process lock "Global\Velqor_SharedDLL_
// Critical_Lock" (shared with every process that loads the library), then the engine mutex that
// serialises this process's exchanges. Failing to take the cross-process lock never fails a
// request: the caller logs it and goes on without it. Such a wait ends only when the lock's holder
// makes no progress for the whole time-out (platform/named_lock.h): turns that keep moving are
// waited for, however many come first.
#include <mutex>

namespace platform {
class NamedLock;
}

namespace engine_locks {

constexpr const char* kSharedLockName = "Global\\Velqor_SharedDLL_Critical_Lock";
constexpr long kRequestTimeoutMs = 5000;
constexpr long kEnumerationTimeoutMs = 30000;

// Creates the cross-process lock once per process; false (and another attempt at the next call)
// when it cannot be made.
bool createSharedLock();
// Logs, once per process, why a lock folder was passed over or none was had.
void logLockFolderNotes();

// Holds the cross-process lock for a scope (a wait that fails is logged and the scope runs without
// it). The token keeps only the last session key agreed with it, so everything from a session
// challenge to the last request that uses the key it agreed (the resend after a renewed session
// included) must run under one hold: another process's challenge in between would replace the key.
// Holds nest on one thread (the lock is recursive in the process): a nested hold never waits. It
// tries again for the other processes when the outer hold went on without them, and when the
// outer hold got nothing at all (its thread's wait within the process gave up) it takes what it
// can at once: a request waits once, not once per exchange. Take it before any mutex of this
// process that the exchanges inside may wait for.
class SharedHold {
 public:
  // `where` names the hold in the log ("for a session turn", "in initDevice").
  explicit SharedHold(long timeoutMs = kRequestTimeoutMs, const char* where = "for a session turn");
  ~SharedHold();
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

  // Something is held: at least this process's threads are serialised.
  bool held() const { return held_; }
  // The other processes are locked out.
  bool whole() const { return whole_; }

 private:
  // The lock's own header stays out of this one: X11's headers, which the token manager's code
  // includes beside it, define None.
  platform::NamedLock* lock_ = nullptr;
  bool held_ = false;
  bool whole_ = false;
  bool waitedInVain_ = false;
};

std::recursive_mutex& engineMutex();

}  // namespace engine_locks
