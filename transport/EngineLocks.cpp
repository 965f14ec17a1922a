#include "transport/EngineLocks.h"

#include <chrono>
#include <memory>
#include <string>

#include "common/Logging.h"
#include "platform/named_lock.h"
#include "platform/static_tls.h"

namespace engine_locks {
namespace {

// Everything below is reached by any thread in an exchange, also one still running while the
// process exits: made once and never destroyed. Created once and kept while the library is
// loaded, as the handle of a named mutex would be.
std::mutex& creationMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::unique_ptr<platform::NamedLock>& sharedLockHolder() {
  static auto& lock = *new std::unique_ptr<platform::NamedLock>;
  return lock;
}

platform::NamedLock* sharedLock() {
  std::lock_guard<std::mutex> guard(creationMutex());
  return sharedLockHolder().get();
}

// The holds of this thread whose wait within the process gave up and that are still open: holds
// inside them take what they can without waiting.
VELQOR_STATIC_TLS int openHoldsThatWaitedInVain = 0;
// The holds this thread has open: only the outermost one logs a wait that gave up.
VELQOR_STATIC_TLS int openHolds = 0;

// AcquireMutex: waits up to the time-out without progress; logs what was not had.
platform::NamedLock::Hold acquireMutex(platform::NamedLock& lock, long timeoutMs, bool outermost) {
  const platform::NamedLock::Hold held = lock.acquireHold(std::chrono::milliseconds(timeoutMs));
  logLockFolderNotes();
  const std::string waited = std::to_string(timeoutMs) + "ms";
  switch (held) {
    case platform::NamedLock::Hold::AllProcesses:
      break;
    case platform::NamedLock::Hold::ThisProcess:
      // Another process kept it without letting go: the threads of this process still take turns.
      if (outermost) {
        logError("AcquireMutex: other processes not locked out: their holder made no progress in " + waited +
                 "; holding this process's part");
      } else {
        logDebug("AcquireMutex: other processes still not locked out within the turn");
      }
      break;
    case platform::NamedLock::Hold::Unavailable:
      // Nothing is held: the wait failed rather than timed out.
      logError("AcquireMutex: no private lock file for the mutex");
      break;
    case platform::NamedLock::Hold::None:
      if (outermost) {
        logError("AcquireMutex: timed out: this process's holder made no progress in " + waited);
      } else {
        logDebug("AcquireMutex: this process's part not had within the turn");
      }
      break;
  }
  return held;
}

}  // namespace

bool createSharedLock() {
  std::lock_guard<std::mutex> guard(creationMutex());
  if (!sharedLockHolder()) sharedLockHolder().reset(new (std::nothrow) platform::NamedLock(kSharedLockName));
  return sharedLockHolder() != nullptr;
}

void logLockFolderNotes() {
  for (const std::string& note : platform::NamedLock::takeFolderNotes()) logError("Lock folder: " + note);
}

SharedHold::SharedHold(long timeoutMs, const char* where) {
  if (!createSharedLock()) {
    logDebug(std::string("Mutex not created ") + where);
    return;
  }
  lock_ = sharedLock();
  const bool outermost = openHolds == 0;
  const long wait = openHoldsThatWaitedInVain > 0 ? 0 : timeoutMs;
  const platform::NamedLock::Hold hold = acquireMutex(*lock_, wait, outermost);
  held_ = platform::NamedLock::holdsSomething(hold);
  whole_ = hold == platform::NamedLock::Hold::AllProcesses;
  ++openHolds;
  if (hold == platform::NamedLock::Hold::None && wait > 0) {
    waitedInVain_ = true;
    ++openHoldsThatWaitedInVain;
  }
  if (!held() && outermost) logError(std::string("Failed to acquire mutex ") + where + ", proceeding without lock");
}

SharedHold::~SharedHold() {
  if (waitedInVain_) --openHoldsThatWaitedInVain;
  if (lock_ != nullptr) --openHolds;
  if (held()) lock_->release();
}

std::recursive_mutex& engineMutex() {
  static std::recursive_mutex& mutex = *new std::recursive_mutex;
  return mutex;
}

}  // namespace engine_locks
