#include "transport/EngineLocks.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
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

// The tokens' locks by name, made at a token's first turn and kept, as the shared lock is.
std::map<std::string, NamedLock*>& tokenLocks() {
  static auto& locks = *new std::map<std::string, NamedLock*>;
  return locks;
}

// The token's lock; null when it cannot be made (no memory): the turn then takes the shared lock
// alone, as an older version does.
NamedLock* tokenLockFor(const std::string& serial) noexcept {
  try {
    const std::string name = tokenLockName(serial);
    std::lock_guard<std::mutex> guard(creationMutex());
    NamedLock*& lock = tokenLocks()[name];
    if (lock == nullptr) lock = new NamedLock(name);
    return lock;
  } catch (...) {
    return nullptr;
  }
}

// The token's lock the outermost hold of this thread holds: its nested holds show its waiters that
// the turn moves on, and a session key agreed in the turn keeps it.
VELQOR_STATIC_TLS NamedLock* tokenLockOfThisTurn = nullptr;

// Takes the token's lock for an outermost hold (`taken` when something of it is held);
// AllProcesses when there is none to take.
NamedLock::Hold takeTokenLock(const std::string& serial, long wait, NamedLock*& taken) {
  if (serial.empty()) return NamedLock::Hold::AllProcesses;
  NamedLock* token = tokenLockFor(serial);
  if (token == nullptr) return NamedLock::Hold::AllProcesses;
  const NamedLock::Hold hold = token->acquireHold(std::chrono::milliseconds(wait), NamedLock::ForksWhileWaiting::Pass);
  if (NamedLock::holdsSomething(hold)) {
    taken = token;
    tokenLockOfThisTurn = token;
  }
  return hold;
}

// The holds of this thread whose wait within the process gave up and that are still open: holds
// inside them take what they can without waiting.
VELQOR_STATIC_TLS int openHoldsThatWaitedInVain = 0;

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
void logNotHad(NamedLock::Hold hold, long timeoutMs, std::chrono::steady_clock::duration waited) {
  const long waitedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  if (hold == NamedLock::Hold::Unavailable) {
    logQuietly(true, [] { return std::string("AcquireMutex: no private lock file for the mutex"); });
  } else if (timeoutMs > 0 && waitedMs >= 2 * timeoutMs) {
    // The holder kept working: the wait ended at its longest, not at the time-out.
    logQuietly(true, [&] {
      return "AcquireMutex: gave up after " + std::to_string(waitedMs) + "ms although the holder kept working";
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

SharedHold::SharedHold(long timeoutMs, const char* where, const std::string& serial) : where_(where) {
  if (!createSharedLock()) {
    // "Mutex not created in init : 4711" for the enumeration, as its other lines say " init".
    logQuietly(false, [&] {
      const std::string tag = tagOf(where);
      return withProcessId("Mutex not created" + (tag == " init" ? std::string(" in init") : tag) + " : ");
    });
    return;
  }
  NamedLock* lock = sharedLock();
  // Only the hold that waits logs: one inside a hold whose wait gave up is a step of a turn whose
  // give-up is logged already, and takes what it can without waiting.
  const bool insideGiveUp = openHoldsThatWaitedInVain > 0;
  outermost_ = !lock->heldByThisThread() && !insideGiveUp;
  const long wait = insideGiveUp ? 0 : timeoutMs;
  if (outermost_) logQuietly(false, [&] { return withProcessId("Locking" + tagOf(where) + " : "); });
  const auto began = std::chrono::steady_clock::now();
  const NamedLock::Hold tokenHold = outermost_ ? takeTokenLock(serial, wait, tokenLock_) : NamedLock::Hold::AllProcesses;
  if (!outermost_ && tokenLockOfThisTurn != nullptr) tokenLockOfThisTurn->showProgress();
  // A give-up on the token's lock is the request's give-up: the shared lock is then only tried.
  const bool tokenGaveUp = tokenHold == NamedLock::Hold::None || tokenHold == NamedLock::Hold::ThisProcess;
  NamedLock::Hold hold = NamedLock::Hold::None;
  try {
    hold = lock->acquireHold(std::chrono::milliseconds(tokenGaveUp ? 0 : wait), NamedLock::ForksWhileWaiting::Pass,
                             tokenLock_);
  } catch (...) {
    letGoOfTokenLock();
    throw;
  }
  lock_ = lock;
  held_ = NamedLock::holdsSomething(hold);
  if (hold == NamedLock::Hold::None && wait > 0) {
    waitedInVain_ = true;
    ++openHoldsThatWaitedInVain;
  }
  try {
    logLockFolderNotes();
  } catch (...) {
  }
  if (!outermost_) return;
  if (hold == NamedLock::Hold::AllProcesses && !tokenGaveUp) {
    logQuietly(false, [&] { return withProcessId("Locked" + tagOf(where) + " : "); });
    return;
  }
  logNotHad(tokenGaveUp ? tokenHold : hold, wait, std::chrono::steady_clock::now() - began);
  logQuietly(true, [&] { return std::string("Failed to acquire mutex ") + where + ", proceeding without lock"; });
}

void SharedHold::letGoOfTokenLock() {
  if (tokenLock_ == nullptr) return;
  tokenLockOfThisTurn = nullptr;
  tokenLock_->release();
  tokenLock_ = nullptr;
}

SharedHold::~SharedHold() {
  if (waitedInVain_) --openHoldsThatWaitedInVain;
  if (held_) {
    if (outermost_ && whole()) logQuietly(false, [&] { return withProcessId("Releasing" + tagOf(where_) + " : "); });
    lock_->release();
  }
  // After the shared lock: a token's lock kept for this process keeps out only that token's users.
  letGoOfTokenLock();
}

bool SharedHold::whole() const { return lock_ != nullptr && held_ && lock_->heldWholeByThisThread(); }

void keepTurnForThisProcess() {
  if (tokenLockOfThisTurn != nullptr) tokenLockOfThisTurn->keepForThisProcess();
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
