#pragma once
// What the card path takes from its surroundings, gathered so that tests can replace it: the
// pauses, the operating-system version test that fixes the block size, the random source of
// PACE's ephemeral keys and the setting that completes the PACE password.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct CardEnvironment {
  // Suspends the calling thread (the card interface's lock stays held).
  std::function<void(uint32_t milliseconds)> sleep;
  // True on systems that take 900-byte blocks; asked once, when the card interface is made.
  std::function<bool()> isWindows8OrLater;
  // Fills the buffer with random bytes; false when none could be drawn.
  std::function<bool(uint8_t* buffer, size_t length)> randomBytes;
  // The raw "PaceKeyDerivationData" value; nothing when the setting is absent.
  std::function<std::optional<std::vector<uint8_t>>()> derivationSetting;
  // Milliseconds since 1970-01-01 UTC: the single-sign-on window is measured on it.
  std::function<uint64_t()> nowMs;

  // The production environment: real sleeps, 900-byte blocks, the system generator and the
  // machine registry.
  static CardEnvironment system();
};

// The default of "PaceKeyDerivationData" when the registry has none.
extern const std::vector<uint8_t> kDefaultPaceKeyDerivationData;
