#include "transport/EngineLocks.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/Logging.h"
#include "platform/lock/named_lock.h"
#include "platform/static_tls.h"

namespace engine_locks {
namespace {

using platform::NamedLock;

// Everything below is reached by any thread in an exchange, also one still running while the
// process exits: made once and never destroyed. Created once and kept while the library is
// loaded, as the handle of a named mutex would be.
std::mutex& creationMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::unique_ptr<NamedLock>& sharedLockHolder() {
  static auto& lock = *new std::unique_ptr<NamedLock>;
  return lock;
}

NamedLock* sharedLock() {
  std::lock_guard<std::mutex> guard(creationMutex());
  return sharedLockHolder().get();
}

// The outermost holds of this thread that did not lock the other processes out (their wait gave up,
// or no lock file could be had) and are still open: holds inside them take what they can without
// waiting, and no hold of such a turn counts as whole, even once the other processes let go (those
// that gave up beside it still run without the lock).
VELQOR_STATIC_TLS int openTurnsThatGaveUp = 0;

// " init" for the enumeration's lines ("Locking init : 4711"), nothing for a request's, the place
// itself for any other hold.
std::string tagOf(const char* where) {
  if (std::strcmp(where, kInInitDevice) == 0) return " init";
  if (std::strcmp(where, kInGetDeviceResponse) == 0) return "";
  return std::string(" ") + where;
}

std::string withProcessId(const std::string& text) { return text + std::to_string(::getpid()); }

// A log line that cannot be built (no memory) is dropped: it never undoes or keeps a lock.
template <typename Build>
void logQuietly(bool error, Build&& build) noexcept {
  try {
    if (error) {
      logError(build());
    } else {
      logDebug(build());
    }
  } catch (...) {
  }
}

// AcquireMutex's lines for an outermost hold that did not lock the other processes out.
// `atLongest`: the wait ended at its longest while the lock still moved, not at a time-out without
// progress.
void logNotHad(NamedLock::Hold hold, long timeoutMs, bool atLongest, std::chrono::steady_clock::duration waited) {
  const long waitedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  if (hold == NamedLock::Hold::Unavailable) {
    logQuietly(true, [] { return std::string("AcquireMutex: no private lock file for the mutex"); });
  } else if (atLongest) {
    logQuietly(true, [&] {
      return "AcquireMutex: gave up after " + std::to_string(waitedMs) + "ms although the lock kept changing hands";
    });
  } else {
    logQuietly(true, [&] { return "AcquireMutex: timed out after " + std::to_string(timeoutMs) + "ms"; });
  }
}

}  // namespace

bool createSharedLock() {
  std::lock_guard<std::mutex> guard(creationMutex());
  if (!sharedLockHolder()) sharedLockHolder().reset(new (std::nothrow) NamedLock(kSharedLockName));
  return sharedLockHolder() != nullptr;
}

void logLockFolderNotes() {
  for (const std::string& note : NamedLock::takeFolderNotes()) logError("Lock folder: " + note);
}

SharedHold::SharedHold(long timeoutMs, const char* where) : where_(where) {
  if (!createSharedLock()) {
    // "Mutex not created in init : 4711" for the enumeration, as its other lines say " init".
    logQuietly(false, [&] {
      const std::string tag = tagOf(where);
      return withProcessId("Mutex not created" + (tag == " init" ? std::string(" in init") : tag) + " : ");
    });
    return;
  }
  NamedLock* lock = sharedLock();
  // Only the hold that waits logs: one inside a turn that gave up is a step of a turn whose
  // give-up is logged already, and takes what it can without waiting.
  outermost_ = !lock->heldByThisThread() && openTurnsThatGaveUp == 0;
  const long wait = outermost_ ? timeoutMs : 0;
  if (outermost_) logQuietly(false, [&] { return withProcessId("Locking" + tagOf(where) + " : "); });
  const auto began = std::chrono::steady_clock::now();
  bool atLongest = false;
  const NamedLock::Hold hold =
      lock->acquireHold(std::chrono::milliseconds(wait), NamedLock::ForksWhileWaiting::Pass, &atLongest);
  lock_ = lock;
  held_ = NamedLock::holdsSomething(hold);
  locked_ = outermost_ && hold == NamedLock::Hold::AllProcesses;
  gaveUp_ = outermost_ && !locked_;
  if (gaveUp_) ++openTurnsThatGaveUp;
  try {
    logLockFolderNotes();
  } catch (...) {
  }
  if (locked_) {
    logQuietly(false, [&] { return withProcessId("Locked" + tagOf(where) + " : "); });
  } else if (gaveUp_) {
    logNotHad(hold, wait, atLongest, std::chrono::steady_clock::now() - began);
    logQuietly(true, [&] { return std::string("Failed to acquire mutex ") + where + ", proceeding without lock"; });
  }
}

SharedHold::~SharedHold() {
  if (gaveUp_) --openTurnsThatGaveUp;
  if (!held_) return;
  if (locked_) logQuietly(false, [&] { return withProcessId("Releasing" + tagOf(where_) + " : "); });
  lock_->release();
}

bool SharedHold::whole() const {
  return lock_ != nullptr && held_ && openTurnsThatGaveUp == 0 && lock_->heldWholeByThisThread();
}

void keepTurnForThisProcess() {
  if (NamedLock* lock = sharedLock()) lock->keepForThisProcess();
}

bool heldByThisThread() {
  NamedLock* lock = sharedLock();
  return lock != nullptr && lock->heldByThisThread();
}

std::recursive_mutex& engineMutex() {
  static std::recursive_mutex& mutex = *new std::recursive_mutex;
  return mutex;
}

}  // namespace engine_locks
