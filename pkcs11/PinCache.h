#pragma once
// The PINs of logged-in tokens, by device id. A PIN leaves this cache wiped, whichever way it goes
// (logout, a new PIN, a token gone, C_Finalize): the module lives in long-running hosts whose
// freed memory is handed out again. Guarded by the module lock like the rest of the state.
#include <map>
#include <string>

#include "common/SecureBuffer.h"

namespace p11 {

class PinCache {
 public:
  PinCache() = default;
  PinCache(const PinCache&) = delete;
  PinCache& operator=(const PinCache&) = delete;
  ~PinCache() { clear(); }

  bool has(const std::string& deviceId) const { return pins_.count(deviceId) != 0; }
  // A copy for one core call; the caller wipes it.
  std::string get(const std::string& deviceId) const {
    auto it = pins_.find(deviceId);
    return it == pins_.end() ? std::string() : it->second;
  }
  void set(const std::string& deviceId, const std::string& pin) {
    std::string& stored = pins_[deviceId];
    secure::wipe(stored);
    stored = pin;
  }
  // Only a token that is logged in keeps its PIN up to date.
  void replaceIfPresent(const std::string& deviceId, const std::string& pin) {
    if (has(deviceId)) set(deviceId, pin);
  }
  void forget(const std::string& deviceId) {
    auto it = pins_.find(deviceId);
    if (it != pins_.end()) erase(it);
  }
  template <typename Keep>
  void forgetUnless(Keep keep) {
    for (auto it = pins_.begin(); it != pins_.end();) it = keep(it->first) ? std::next(it) : erase(it);
  }
  void clear() {
    while (!pins_.empty()) erase(pins_.begin());
  }

 private:
  using Map = std::map<std::string, std::string>;
  Map::iterator erase(Map::iterator it) {
    secure::wipe(it->second);
    return pins_.erase(it);
  }
  Map pins_;
};

}  // namespace p11
