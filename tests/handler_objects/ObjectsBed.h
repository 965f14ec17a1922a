#pragma once
// Shared helpers of the handler's object tests: a handler over emulated tokens, initialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/handler/EmulatedHandler.h"

namespace handler_objects {

using handler_e2e::Bytes;
using handler_e2e::EmulatedHandler;
namespace emu = velqor::emulator;

inline const char* const kUserPassword = "12345678";  // the emulator's fresh-token password

// A product-49 token of firmware 1.4.6 keeps certificates above 2048 bytes in two objects.
inline emu::TokenProfile splittingToken() { return emu::makeProfile(49, "1.4.6", 1); }

inline Bytes idOf(const uint8_t* bytes) { return Bytes(bytes, bytes + 16); }

inline bool startsWithOwnPrefix(const uint8_t* objectId, uint32_t length) {
  static const uint8_t kPrefix[4] = {0x81, 0x00, 0x00, 0x81};
  return length == 32 && std::memcmp(objectId, kPrefix, 4) == 0;
}

inline const VelqorKeyPair* findKeyPair(const std::vector<VelqorKeyPair>& list, const Bytes& id) {
  for (const VelqorKeyPair& record : list) {
    if (idOf(record.credentialId) == id) return &record;
  }
  return nullptr;
}

inline size_t exchangeCount(emu::TokenEmulator& token) { return token.exchanges().size(); }

}  // namespace handler_objects
