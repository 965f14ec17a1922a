/*
 * Keeps per-token state for the whole process in one Registry reached through a function-local
 * static, beside a per-process device-I/O mutex. Every accessor takes the recursive state lock for
 * its own body and looks tokens up by serial. Lookups that only read never create an entry, while
 * writers such as storeValidatedPin, setTokenInitialised, updateKeyCount and stepPinsFreshness
 * create one through the map's operator[]. A PIN is wiped before it is overwritten or erased.
 * bumpCacheFreshness is the only code here that calls the core library, and it drops the state
 * lock before doing so.
 */
#include "minidriver/DeviceStates.h"
#include "minidriver/DebugLog.h"

#include <openssl/crypto.h>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "platform/core_call.h"
#include "platform/fresh_in_forked_child.h"

using platform::inCore;

namespace minidriver {
namespace {

// Everything behind stateMutex, in one object so that it is built before and destroyed after the
// device monitor (which the monitor's accessor guarantees by touching it first).
struct Registry {
  // The mutex is recursive so that an accessor may call another while holding it;
  // bumpCacheFreshness calls cacheStateText this way.
  std::recursive_mutex state;
  std::map<std::string, DeviceState> deviceStates;
  std::map<std::string, ContainerList> containerCache;
  uint8_t cacheVersion = 0;
  uint8_t globalPins = 0;
  uint16_t globalContainers = 0;
  uint16_t globalFiles = 0;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// A thread keeps it across its core calls, outside the module's fork gate: a fork may find it held.
platform::fresh_in_forked_child::PerProcess<std::recursive_mutex> deviceIo;

// The returned pointer stays valid only while the caller holds stateMutex and nothing erases that
// serial.
DeviceState* find(const std::string& serial) {
  auto entry = registry().deviceStates.find(serial);
  return entry == registry().deviceStates.end() ? nullptr : &entry->second;
}

}  // namespace

std::recursive_mutex& stateMutex() { return registry().state; }
std::recursive_mutex& deviceIoMutex() { return deviceIo.get(); }

// For example, 7 gives 8. Because 255 is handled first, the sum always fits back into uint8_t.
uint8_t nextFreshness8(uint8_t value) { return value == 255 ? 1 : static_cast<uint8_t>(value + 1); }

std::string getCachedPin(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  const DeviceState* state = find(serial);
  return state ? state->pin : std::string();
}

bool hasCachedPin(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  const DeviceState* state = find(serial);
  return state && !state->pin.empty();
}

void clearCachedPin(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  if (DeviceState* state = find(serial)) {
    state->pinValidated = 0;
    secure::wipe(state->pin);
  }
}

void storeValidatedPin(const std::string& serial, const std::string& pin) {
  RecursiveLock hold(stateMutex());
  // operator[] creates the token's state on the first stored PIN, and the old PIN is wiped before
  // the new one replaces it.
  DeviceState& state = registry().deviceStates[serial];
  secure::wipe(state.pin);
  state.pin = pin;
  state.pinValidated = 1;
}

bool isPinValidated(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  const DeviceState* state = find(serial);
  return state && state->pinValidated;
}

bool matchesValidatedPin(const std::string& serial, const std::string& pin) {
  RecursiveLock hold(stateMutex());
  const DeviceState* state = find(serial);
  // A length mismatch returns early, so only PINs of equal length reach the byte comparison.
  if (!state || !state->pinValidated || state->pin.size() != pin.size()) return false;
  return CRYPTO_memcmp(state->pin.data(), pin.data(), pin.size()) == 0;
}

bool isTokenInitialised(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  const DeviceState* state = find(serial);
  return state && state->initialized;
}

void setTokenInitialised(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  registry().deviceStates[serial].initialized = 1;
}

void setAttached(const std::string& serial, bool attached) {
  RecursiveLock hold(stateMutex());
  if (attached) {
    // Attaching creates the entry, while detaching an unknown serial creates nothing.
    registry().deviceStates[serial].attached = 1;
  } else if (DeviceState* state = find(serial)) {
    state->attached = 0;
  }
}

bool isAttached(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  const DeviceState* state = find(serial);
  return state && state->attached;
}

bool updateKeyCount(const std::string& serial, uint64_t count) {
  RecursiveLock hold(stateMutex());
  // operator[] creates an entry even for a token that is not attached, though nothing is recorded
  // then. With the default count 0, an attached token's first report of 0 returns false and a
  // report of 5 returns true.
  DeviceState& state = registry().deviceStates[serial];
  if (!state.attached) return false;
  debugLine("older key count " + std::to_string(state.keyCount));
  if (state.keyCount == count) return false;
  debugLine("new key count " + std::to_string(count));
  state.keyCount = count;
  return true;
}

void stepPinsFreshness(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  DeviceState& state = registry().deviceStates[serial];
  // A new entry starts at 1, so its first step gives 2.
  state.pinsFreshness = nextFreshness8(state.pinsFreshness);
}

Freshness freshnessOf(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  Freshness freshness;
  freshness.cacheVersion = registry().cacheVersion;
  // Without state, the per-token fields keep their defaults (pins 1, containers 0, files 0), while
  // cacheVersion is process-wide either way.
  if (const DeviceState* state = find(serial)) {
    freshness.pins = state->pinsFreshness;
    freshness.containers = state->containersFreshness;
    freshness.files = state->filesFreshness;
  }
  return freshness;
}

bool hasDeviceState(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  return find(serial) != nullptr;
}

void forgetToken(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  if (DeviceState* state = find(serial)) secure::wipe(state->pin);
  // Erasing an unknown serial from either map does nothing.
  registry().deviceStates.erase(serial);
  registry().containerCache.erase(serial);
}

std::optional<ContainerList> cachedContainers(const std::string& serial) {
  RecursiveLock hold(stateMutex());
  auto entry = registry().containerCache.find(serial);
  // nullopt means nothing was stored, which is distinct from a stored empty list.
  if (entry == registry().containerCache.end()) return std::nullopt;
  return entry->second;
}

void storeContainers(const std::string& serial, const ContainerList& containers) {
  RecursiveLock hold(stateMutex());
  registry().containerCache[serial] = containers;
}

void bumpCacheFreshness(unsigned mask, const std::string& serial) {
  Registry& r = registry();
  if (mask & kBumpCacheVersion) {
    RecursiveLock hold(stateMutex());
    r.cacheVersion = nextFreshness8(r.cacheVersion);
  }
  if (mask & kBumpPins) {
    uint8_t reconnected = 0;
    uint8_t validatedLocally = 0;
    {
      RecursiveLock hold(stateMutex());
      // An empty serial skips the lookup, so it takes the not-reconnected branch and moves only
      // the global pin counter.
      if (const DeviceState* state = serial.empty() ? nullptr : find(serial)) {
        reconnected = state->reconnected;
        validatedLocally = state->pinValidated;
      }
    }
    // While a serial's reconnected flag is 0 (or it has no state), a pins bump sets the flag and
    // steps both pin counters. Once the flag is set, the token itself is asked, and the counters
    // stay unchanged only when it reports single sign-on active and the PIN is validated locally.
    if (reconnected) {
      debugLine("device reconnect true [" + serial + "]");
      // The token's own view of its password state; asked with no lock of ours held.
      TokenInfo info = inCore(velqor_getTokenInfo, serial.c_str(), nullptr);
      uint32_t validatedOnDevice = info.singleSignOnActive;
      debugLine("password validated (device) :: " + std::to_string(validatedOnDevice));
      debugLine("password validated (local)  :: " + std::to_string(validatedLocally));
      if (validatedOnDevice && validatedLocally) {
        debugLine("valid");
      } else {
        debugLine("Not valid - bumping pin freshness");
        // The lock is taken again only after the core call has returned.
        RecursiveLock hold(stateMutex());
        r.globalPins = nextFreshness8(r.globalPins);
        if (!serial.empty()) {
          DeviceState& state = r.deviceStates[serial];
          state.pinsFreshness = nextFreshness8(state.pinsFreshness);
        }
      }
    } else {
      debugLine("device reconnect false [" + serial + "]");
      RecursiveLock hold(stateMutex());
      r.globalPins = nextFreshness8(r.globalPins);
      if (!serial.empty()) {
        DeviceState& state = r.deviceStates[serial];
        state.reconnected = 1;
        state.pinsFreshness = nextFreshness8(state.pinsFreshness);
      }
    }
  }
  // Containers and files are 16-bit counters stepped by plain increment, so 65535 wraps to 0,
  // unlike the 8-bit counters. An empty serial moves the global counter and a named serial moves
  // its own, never both.
  RecursiveLock hold(stateMutex());
  if (mask & kBumpContainers) {
    if (serial.empty()) {
      ++r.globalContainers;
    } else {
      ++r.deviceStates[serial].containersFreshness;
    }
  }
  if (mask & kBumpFiles) {
    if (serial.empty()) {
      ++r.globalFiles;
    } else {
      ++r.deviceStates[serial].filesFreshness;
    }
  }
  debugLine(">>> GLOBAL CACHE BUMPED: " + cacheStateText("file"));
}

std::string cacheStateText(const char* filesLabel) {
  // Reports only the process-wide counters; per-token freshness is not included.
  RecursiveLock hold(stateMutex());
  const Registry& r = registry();
  return "ver=" + std::to_string(r.cacheVersion) + " pins=" + std::to_string(r.globalPins) +
         " cont=" + std::to_string(r.globalContainers) + " " + filesLabel + "=" + std::to_string(r.globalFiles);
}

void resetStatesForTests() {
  RecursiveLock hold(stateMutex());
  Registry& r = registry();
  // Each PIN is wiped before clear() destroys its string.
  for (auto& [serial, state] : r.deviceStates) secure::wipe(state.pin);
  r.deviceStates.clear();
  r.containerCache.clear();
  r.cacheVersion = 0;
  r.globalPins = 0;
  r.globalContainers = 0;
  r.globalFiles = 0;
}

}  // namespace minidriver
