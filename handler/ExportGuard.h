#pragma once
// No exception may cross the exported interface: every export runs its forwarding call through
// guardedCall, which logs what escaped and answers the export's failure result instead. The call
// runs inside the library's fork gate (platform/fork_gate.h), its log lines included.
#include <exception>
#include <string>
#include <utility>

#include "common/Logging.h"
#include "platform/fork_gate.h"

namespace export_guard {

inline void logEscaped(const char* exportName, const char* what) noexcept {
  // Logging takes locks a forked child would inherit held: inside the gate (nothing more when the
  // call holds it already).
  platform::fork_gate::Entry inside;
  try {
    logError(std::string(exportName) + ": exception: " + what);
  } catch (...) {
    // Nothing more can be done without risking another throw.
  }
}

// guardedCall without the gate, for a call that takes no lock a forked child could inherit held
// (a host hash over the caller's own state). Whatever such a call logs, it logs inside the gate.
template <typename Call, typename Failure>
decltype(auto) guardedLockFreeCall(const char* exportName, Call&& call, Failure&& failure) noexcept {
  try {
    return call();
  } catch (const std::exception& error) {
    logEscaped(exportName, error.what());
  } catch (...) {
    logEscaped(exportName, "unknown");
  }
  return failure();
}

// Returns call(), or failure() when call throws. `failure` must not throw.
template <typename Call, typename Failure>
decltype(auto) guardedCall(const char* exportName, Call&& call, Failure&& failure) noexcept {
  platform::fork_gate::Entry inside;
  return guardedLockFreeCall(exportName, std::forward<Call>(call), std::forward<Failure>(failure));
}

}  // namespace export_guard
