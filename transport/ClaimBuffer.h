#pragma once
// The two records the claims codec passes around: a claim area and one decoded claim.
#include <cstdint>

// One claim area: a view over bytes that the owner (a Token) keeps alive.
struct ClaimBuffer {
  uint8_t* data = nullptr;
  uint16_t capacity = 0;
  uint8_t count = 0;
  uint16_t used = 0;
};

// Claim types on the wire.
enum ClaimType : uint32_t {
  kClaimUInt32 = 0,
  kClaimInt32 = 32,
  kClaimBytes = 64,
  kClaimString = 96,
  kClaimFloat = 224,
  kClaimNested = 240,
};

// One claim as the codec hands it in and out. For types 0, 32 and 224 `value` is the number; for
// 64, 96 and 240 it is the length of the value bytes. `bytes` points at the value bytes (64, 96)
// inside the area the claim was found in, so the record is valid while that area is unchanged.
struct ClaimElement {
  uint16_t tag = 0;
  uint32_t type = 0;
  uint32_t value = 0;
  const uint8_t* bytes = nullptr;
  ClaimBuffer nested;  // type 240 only

  uint32_t length() const { return value; }
};
