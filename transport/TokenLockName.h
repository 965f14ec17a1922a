#pragma once
// The name of a token's lock (transport/EngineLocks.h): the serial in hex, so that whatever the
// device reports makes a plain file name; a long serial is hashed (two serials sharing a lock only
// take turns). Header-only: tests holding a token's lock from another process link no engine.
#include <cstdint>
#include <string>

namespace engine_locks {

inline std::string tokenLockName(const std::string& serial) {
  static const char kDigits[] = "0123456789abcdef";
  constexpr size_t kLongestInHex = 32;
  std::string name = "Velqor_Token_";
  if (serial.size() <= kLongestInHex) {
    for (unsigned char c : serial) name += {kDigits[c >> 4], kDigits[c & 15]};
    return name;
  }
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : serial) hash = (hash ^ c) * 1099511628211ull;
  name += 'h';
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(hash >> shift) & 15];
  return name;
}

}  // namespace engine_locks
