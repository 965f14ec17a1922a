#include "transport/EngineLocks.h"

#include <chrono>
#include <memory>
#include <string>

#include "common/Logging.h"
#include "platform/named_lock.h"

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

platform::NamedLock* sharedLock() { return sharedLockHolder().get(); }

}  // namespace

bool createSharedLock() {
  std::lock_guard<std::mutex> guard(creationMutex());
  if (!sharedLockHolder()) sharedLockHolder().reset(new (std::nothrow) platform::NamedLock(kSharedLockName));
  return sharedLock() != nullptr;
}

void logLockFolderNotes() {
  for (const std::string& note : platform::NamedLock::takeFolderNotes()) logError("Lock folder: " + note);
}

bool acquireMutex(platform::NamedLock* lock, long timeoutMs) {
  if (!lock) {
    logError("AcquireMutex: mutex handle is null");
    return false;
  }
  const platform::NamedLock::Hold held = lock->acquireHold(std::chrono::milliseconds(timeoutMs));
  logLockFolderNotes();
  switch (held) {
    case platform::NamedLock::Hold::AllProcesses:
      return true;
    case platform::NamedLock::Hold::ThisProcess:
      // Another process of the user kept it past the time-out: the threads of this process still
      // take turns.
      logError("AcquireMutex: other processes not locked out after " + std::to_string(timeoutMs) +
               "ms; holding this process's part");
      return true;
    case platform::NamedLock::Hold::Unavailable:
      // Nothing is held: the wait failed rather than timed out.
      logError("AcquireMutex: no private lock file for the mutex");
      return false;
    case platform::NamedLock::Hold::None:
      break;
  }
  logError("AcquireMutex: timed out after " + std::to_string(timeoutMs) + "ms");
  return false;
}

bool acquireShared(long timeoutMs) {
  platform::NamedLock* lock = nullptr;
  {
    std::lock_guard<std::mutex> guard(creationMutex());
    lock = sharedLock();
  }
  return acquireMutex(lock, timeoutMs);
}

void releaseShared() {
  platform::NamedLock* lock = nullptr;
  {
    std::lock_guard<std::mutex> guard(creationMutex());
    lock = sharedLock();
  }
  if (lock) lock->release();
}

SharedHold::SharedHold(long timeoutMs) {
  if (!createSharedLock()) {
    logDebug("Mutex not created for a session turn");
    return;
  }
  held_ = acquireShared(timeoutMs);
  if (!held_) logError("Failed to acquire mutex for a session turn, proceeding without lock");
}

SharedHold::~SharedHold() {
  if (held_) releaseShared();
}

std::recursive_mutex& engineMutex() {
  static std::recursive_mutex& mutex = *new std::recursive_mutex;
  return mutex;
}

}  // namespace engine_locks
