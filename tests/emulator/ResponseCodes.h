// Response codes (claim 13) of the emulated token, in one place. Those the host
// gives a meaning to are named after it; the rest are the emulator's choice.
#pragma once

#include <cstdint>

namespace velqor::emulator::codes {

constexpr int32_t kOk = 0;
constexpr int32_t kUnknownCommand = 1;      // command name / id pair not offered
constexpr int32_t kBadRequest = 2;          // a required request claim missing or malformed
constexpr int32_t kUnknownCredential = 3;   // no key pair with that credential id
constexpr int32_t kOperationFailed = 4;     // the token's crypto failed
constexpr int32_t kStorageFull = 40;
constexpr int32_t kTimeMismatch = 48;       // claim 6/17 too far from the token's clock
constexpr int32_t kSsoExpired = 49;
constexpr int32_t kWrongPassword = 63;      // password hash does not match; one retry used
constexpr int32_t kPasswordLocked = 64;     // no retries left
constexpr int32_t kUnknownIssuer = 66;      // claim 1 names no registered client identity
constexpr int32_t kBadSignature = 68;       // signed request missing or failing its signature
constexpr int32_t kDecryptFailed = 69;      // no session, or the payload did not open
constexpr int32_t kStorageFullAlt = 242;

// Status bytes (first reply byte) of the message layer.
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusMalformed = 1;     // bad prefix, length, pad byte or token layout
constexpr uint8_t kStatusWrongByteOrder = 2;  // request not written in the token's byte order

}  // namespace velqor::emulator::codes
