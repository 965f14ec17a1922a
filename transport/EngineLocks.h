#pragma once
// The locks of one exchange, in their order: the lock of the token the turn is for (one per serial),
// then the cross-process lock "Global\Velqor_SharedDLL_Critical_Lock" (shared with every process
// that loads the library, older versions included: every exchange takes it), then the engine mutex
// that serialises this process's exchanges. The token's lock is what a process keeps for its next
// turns (keepTurnForThisProcess): the users of another token then still get the shared lock
// between them. Failing to take the cross-process lock never fails a
// request: the caller logs it and goes on without it. Such a wait ends only when the lock's holder
// makes no progress for the whole time-out (platform/lock/named_lock.h): turns that keep moving
// are waited for, however many come first.
#include <mutex>
#include <string>

#include "transport/TokenLockName.h"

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
// a scope that went on without the other processes holds them from the moment they let go. A
// thread whose wait within the process gave up takes, in its nested holds, what it can at once: a
// request waits once, not once per exchange. Take it before any mutex of this process: a fork of
// another thread does not wait while this one waits for the lock.
// An outermost hold given the token's serial takes the token's lock first, in the same wait: a
// give-up on either lock is the request's one give-up, and the other lock is then only tried. A
// nested hold takes no token's lock of its own (the order token, then shared, holds everywhere):
// it shows the outermost one's waiters that the turn moves on.
class SharedHold {
 public:
  explicit SharedHold(long timeoutMs = kRequestTimeoutMs, const char* where = kInGetDeviceResponse,
                      const std::string& serial = std::string());
  ~SharedHold();
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

  // Something is held: at least this process's threads are serialised.
  bool held() const { return held_; }
  // The other processes are locked out now.
  bool whole() const;

 private:
  void letGoOfTokenLock();

  // The locks' own header stays out of this one: X11's headers, which the token manager's code
  // includes beside it, define None.
  platform::NamedLock* lock_ = nullptr;
  platform::NamedLock* tokenLock_ = nullptr;  // the token's lock this outermost hold holds
  const char* where_;
  bool held_ = false;
  bool outermost_ = false;
  bool waitedInVain_ = false;
};

// A session key was just agreed in this thread's hold: a token that agrees a new key with each
// process that comes would cost the next process a renewal, so the token's lock serves this
// process's next turns for a short while (platform::NamedLock::keepForThisProcess), keeping out
// the token's other processes but not another token's. A turn taken without a token's lock (the
// enumeration) keeps nothing: the next process then may cost a renewal, never a wrong key.
void keepTurnForThisProcess();

std::recursive_mutex& engineMutex();

// This thread holds the cross-process lock now (a turn is open on it).
bool heldByThisThread();

}  // namespace engine_locks
