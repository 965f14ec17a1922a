/*
 * Keeps a per-serial record in one map behind one mutex, which every method holds only for its own
 * body. The validated flag and the PIN are set together by storeValidatedPin and cleared together
 * by clearCachedPin, and every path that drops or replaces a PIN wipes it first.
 */
#include "provider/PinState.h"

namespace provider {

PinStates::~PinStates() { clearAll(); }

bool PinStates::isPinValidated(const std::string& serial) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = states_.find(serial);
  return found != states_.end() && found->second.pinValidated;
}

PinText PinStates::getCachedPin(const std::string& serial) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = states_.find(serial);
  // The PIN leaves as a PinText copy, so the caller's copy is wiped when it goes; an unknown
  // serial gives an empty one.
  return found == states_.end() ? PinText() : PinText(found->second.pin);
}

void PinStates::clearCachedPin(const std::string& serial) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = states_.find(serial);
  // An unknown serial creates no record, unlike the store and set methods below.
  if (found == states_.end()) return;
  found->second.pinValidated = false;
  wipe(found->second.pin);
}

void PinStates::storeValidatedPin(const std::string& serial, const std::string& pin) {
  std::lock_guard<std::mutex> hold(mutex_);
  // operator[] creates the record when the serial is new; the old PIN is wiped before it is
  // overwritten.
  TokenPinState& state = states_[serial];
  wipe(state.pin);
  state.pin = pin;
  state.pinValidated = true;
}

bool PinStates::isTokenInitialised(const std::string& serial) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = states_.find(serial);
  return found != states_.end() && found->second.initialized;
}

void PinStates::setTokenInitialised(const std::string& serial) {
  std::lock_guard<std::mutex> hold(mutex_);
  // This may create a record whose pinValidated is false and whose PIN is empty.
  states_[serial].initialized = true;
}

std::vector<std::string> PinStates::eraseAllBut(const std::set<std::string>& connected) {
  std::vector<std::string> erased;
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = states_.begin(); it != states_.end();) {
    if (connected.count(it->first) != 0) {
      ++it;
      continue;
    }
    erased.push_back(it->first);
    wipe(it->second.pin);
    // erase returns the next iterator, so the loop stays valid while removing entries.
    it = states_.erase(it);
  }
  return erased;
}

bool PinStates::hasRecord(const std::string& serial) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return states_.count(serial) != 0;
}

void PinStates::clearAll() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& entry : states_) wipe(entry.second.pin);
  states_.clear();
}

PinStates& pinStates() {
  // The pointer is never deleted, so the destructor's wipe does not run for this instance.
  static PinStates* states = new PinStates();  // outlives the monitor thread at unload
  return *states;
}

}  // namespace provider
