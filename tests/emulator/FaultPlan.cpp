/*
 * Holds queued faults under one mutex and hands them out per request. The three factories fill in
 * a kind, an optional command id and a hit count; add appends to the list, and take walks the list
 * in insertion order, copying out each fault that matches and counting it down. A fault with
 * remaining -1 never counts down and stays until clear.
 */
#include "tests/emulator/FaultPlan.h"

namespace velqor::emulator {

Fault Fault::responseCode(int32_t code, std::optional<int32_t> commandId, int times) {
  Fault f;
  f.kind = FaultKind::ResponseCode;
  f.value = code;
  f.commandId = commandId;
  f.remaining = times;
  return f;
}

Fault Fault::once(FaultKind kind, std::optional<int32_t> commandId) {
  Fault f;
  f.kind = kind;
  f.commandId = commandId;
  f.remaining = 1;
  return f;
}

Fault Fault::always(FaultKind kind, std::optional<int32_t> commandId) {
  Fault f = once(kind, commandId);
  f.remaining = -1;
  return f;
}

void FaultPlan::add(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultPlan::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

size_t FaultPlan::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.size();
}

std::vector<Fault> FaultPlan::take(int32_t commandId, const std::string& commandName) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Fault> hits;
  for (auto it = faults_.begin(); it != faults_.end();) {
    bool idMatches = !it->commandId || *it->commandId == commandId;
    bool nameMatches = !it->commandName || *it->commandName == commandName;
    // A fault whose count is already 0 never matches and is never erased. For example,
    // responseCode(code, id, 0) stays in the list and still counts in pending().
    if (!idMatches || !nameMatches || it->remaining == 0) {
      ++it;
      continue;
    }
    hits.push_back(*it);
    // Only positive counts are decremented, and a count that reaches zero is erased at once. With
    // times 2, the fault hits two matching requests and is gone before the third.
    if (it->remaining > 0 && --it->remaining == 0) {
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  return hits;
}

}  // namespace velqor::emulator
