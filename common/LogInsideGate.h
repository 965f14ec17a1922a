#pragma once
// Lines of code that runs outside its library's fork gate (platform/fork_gate.h), such as the host
// hashes: writing a line, and reading the threshold afresh, take locks a forked child would
// inherit held, so the gate is taken for the line; a line known to be below the threshold costs
// neither the gate nor a lock. Inside the gate already, the entry taken is a nested one (nothing).
#include <string>
#include <utility>

#include "common/Logging.h"
#include "platform/fork_gate.h"

inline void logDebugInsideGate(const char* line) {
  if (!mayLog(3)) return;
  platform::fork_gate::Entry inside;
  logDebug(line);
}

inline void logErrorInsideGate(std::string line) {
  if (!mayLog(2)) return;
  platform::fork_gate::Entry inside;
  logError(std::move(line));
}
