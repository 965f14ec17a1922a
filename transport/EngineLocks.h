#pragma once
// The locks of one exchange, in their order: the cross-process lock "Global\Velqor_SharedDLL_
// Critical_Lock" (shared with every process that loads the library), then the engine mutex that
// serialises this process's exchanges. Failing to take the cross-process lock never fails a
// request: the caller logs it and goes on without it.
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
// AcquireMutex: waits up to the time-out; true when held (the holding thread may take it again),
// also when only this process's part could be had because another process of the user kept the
// lock file: the threads of this process must still take turns. False, holding nothing, after a
// time-out within the process or when no private lock file can be had. Each true is given back
// with a release.
bool acquireMutex(platform::NamedLock* lock, long timeoutMs);
// Logs, once per process, why a lock folder was passed over or none was had.
void logLockFolderNotes();
bool acquireShared(long timeoutMs);
void releaseShared();

// Holds the cross-process lock for a scope, as acquireShared would (a wait that fails is logged
// and the scope runs without it). The token keeps only the last session key agreed with it, so
// everything from a session challenge to the last request that uses the key it agreed (the resend
// after a renewed session included) must run under one hold: another process's challenge in
// between would replace the key. Holds nest on one thread (the lock is recursive in the process);
// take it before any mutex of this process that the exchanges inside may wait for.
class SharedHold {
 public:
  explicit SharedHold(long timeoutMs = kRequestTimeoutMs);
  ~SharedHold();
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

  bool held() const { return held_; }

 private:
  bool held_ = false;
};

std::recursive_mutex& engineMutex();

}  // namespace engine_locks
