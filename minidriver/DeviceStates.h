// What the module keeps per token serial, shared by every context in the process: the accepted PIN,
// whether the core library has loaded the token, the key count and the freshness counters that the
// provider reads back from "cardcf"; and the process-wide container cache and counters. One
// recursive mutex (stateMutex) guards all of it, held for an accessor's own duration only, never
// across a core call. deviceIoMutex serialises every use of a provider's card handle by the core
// library (order: deviceIoMutex before stateMutex, never the reverse): it is held across core calls,
// so it is taken with platform::HeldAcrossCoreCalls (see Context.h) and a forked child gets one of
// its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/Containers.h"

namespace minidriver {

struct DeviceState {
  std::string pin;
  uint8_t pinValidated = 0;
  uint8_t initialized = 0;
  uint8_t reconnected = 0;
  uint64_t keyCount = 0;
  uint8_t attached = 0;
  uint8_t pinsFreshness = 1;
  uint16_t containersFreshness = 0;
  uint16_t filesFreshness = 0;
};

// The counters "cardcf" reports for one token (defaults when the token has no state).
struct Freshness {
  uint8_t cacheVersion = 0;
  uint8_t pins = 1;
  uint16_t containers = 0;
  uint16_t files = 0;
};

// Mask bits of bumpCacheFreshness.
constexpr unsigned kBumpCacheVersion = 1;
constexpr unsigned kBumpPins = 2;
constexpr unsigned kBumpContainers = 4;
constexpr unsigned kBumpFiles = 8;

using RecursiveLock = std::lock_guard<std::recursive_mutex>;
std::recursive_mutex& stateMutex();
std::recursive_mutex& deviceIoMutex();

// 8-bit freshness counters never return to 0 (0 would read as "never set"): 255 steps to 1.
uint8_t nextFreshness8(uint8_t value);

// ---- Accessors; each holds stateMutex for its own duration ----
// A copy of the accepted PIN: the caller wipes it (secure::WipeOnExit) when done.
std::string getCachedPin(const std::string& serial);
bool hasCachedPin(const std::string& serial);
void clearCachedPin(const std::string& serial);
void storeValidatedPin(const std::string& serial, const std::string& pin);
bool isPinValidated(const std::string& serial);
// The cached PIN when it is validated and equals `pin` (constant-time comparison).
bool matchesValidatedPin(const std::string& serial, const std::string& pin);
bool isTokenInitialised(const std::string& serial);
void setTokenInitialised(const std::string& serial);
void setAttached(const std::string& serial, bool attached);
bool isAttached(const std::string& serial);
// Records the key count; true when it changed (the caller bumps containers and files then).
bool updateKeyCount(const std::string& serial, uint64_t count);
void stepPinsFreshness(const std::string& serial);
Freshness freshnessOf(const std::string& serial);
bool hasDeviceState(const std::string& serial);
// Erases the token's state (wiping its PIN) and its container cache entry.
void forgetToken(const std::string& serial);

// ---- The container cache ----
std::optional<ContainerList> cachedContainers(const std::string& serial);
void storeContainers(const std::string& serial, const ContainerList& containers);

// ---- Freshness ----
void bumpCacheFreshness(unsigned mask, const std::string& serial);
// "ver=.. pins=.. cont=.. <filesLabel>=.." of the process-wide counters.
std::string cacheStateText(const char* filesLabel);

// Tests only: forget every token and reset the process-wide counters.
void resetStatesForTests();

}  // namespace minidriver
