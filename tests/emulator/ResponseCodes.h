// Response codes (claim 13) of the emulated token, in one place. Those the host
// gives a meaning to are named after it; the rest are the emulator's choice.
#pragma once

#include <cstdint>

namespace velqor::emulator::codes {

constexpr int32_t kOk = 0;
constexpr int32_t kUnknownCommand = 1;      // command name / id pair not offered (by this product / firmware)
constexpr int32_t kBadRequest = 2;          // a required request claim missing, malformed or out of range
constexpr int32_t kUnknownCredential = 3;   // no key pair, certificate, finger or data block with that id
constexpr int32_t kUnknownObject = 3;       // the same code for every kind of object
constexpr int32_t kOperationFailed = 4;     // the token's crypto failed (also a bad PKCS #1 padding)
constexpr int32_t kOutOfSequence = 5;       // a follow-up without its start (continueEnroll, a later certificate chunk)
constexpr int32_t kWrongKeyType = 6;        // the key cannot do that (decrypt with an EC key, unknown algorithm name)
constexpr int32_t kTpmError = 7;            // refused by the key store; header claim 210 carries the store's error
constexpr int32_t kSensorError = 8;         // fingerprint sample rejected; header claim 144 carries the sensor error
constexpr int32_t kFingerMismatch = 9;      // the finger on the sensor matched no enrolled finger
constexpr int32_t kStorageFull = 40;        // no room for another key pair, certificate or finger
constexpr int32_t kTimeMismatch = 48;       // claim 6/17 too far from the token's clock
constexpr int32_t kSsoExpired = 49;
constexpr int32_t kWrongPassword = 63;      // password hash does not match; one retry used
constexpr int32_t kPasswordLocked = 64;     // no retries left
constexpr int32_t kUnknownIssuer = 66;      // claim 1 names no registered client identity
constexpr int32_t kBadSignature = 68;       // signed request missing or failing its signature
constexpr int32_t kDecryptFailed = 69;      // no session, or the payload did not open; also an answer that
                                            // needs an encrypted payload while no session exists
constexpr int32_t kStorageFullAlt = 242;

// Key-store error sent in header claim 210 when a standard import is refused
// (`EmulatorOptions::refuseStandardImport`): the host then imports into the own-credential family.
constexpr int32_t kTpmErrorUseOwnFamily = 165;

// Status bytes (first reply byte) of the message layer.
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusMalformed = 1;     // bad prefix, length, pad byte or token layout
constexpr uint8_t kStatusWrongByteOrder = 2;  // request not written in the token's byte order

}  // namespace velqor::emulator::codes
