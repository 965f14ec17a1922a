#pragma once
// The host's cryptography of the secure channel (GlobalPlatform SCP03, AES-128) with which
// provisioning authenticates to a blank chip's security domain and replaces its keys: the data
// derivation, the session MAC key, both cryptograms, and the EXTERNAL AUTHENTICATE and PUT KEY
// commands. Pure functions of their inputs: no card, no state, no logging; the provisioning
// script sends what they build.
//
// Every function that builds or derives something returns an empty vector when an input has the
// wrong length (keys 16 bytes, challenges and cryptograms 8 bytes) or the AES layer fails, so a
// caller checks for empty before sending. Results that carry keys or session keys are the
// caller's to clear.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace scp03 {

using Bytes = std::vector<uint8_t>;

constexpr size_t kKeyLength = 16;
constexpr size_t kChallengeLength = 8;
constexpr size_t kCryptogramLength = 8;

// Derivation constants of the data derivation.
constexpr uint8_t kCardCryptogramConstant = 0x00;
constexpr uint8_t kHostCryptogramConstant = 0x01;
constexpr uint8_t kSessionMacConstant = 0x06;

// The counter-mode key derivation (NIST SP 800-108) with AES-CMAC and an 8-bit counter between
// two fixed parts: CMAC(key, before || i || after) for i = 1, 2, ... joined and cut to
// outputLength bytes. Empty for a key CMAC refuses, a zero length or more than 255 blocks.
Bytes kdfCounterCmac(const Bytes& key, const Bytes& before, const Bytes& after, size_t outputLength);

// The SCP03 data derivation: the counter mode above over 11 zero bytes, the derivation constant,
// 00, the output length in bits (2 bytes, big-endian), the counter 01 and the 16-byte context;
// one CMAC block, of which the first outputLength (1 to 16) bytes are the result.
Bytes scp03DeriveData(uint8_t derivationConstant, const Bytes& context, const Bytes& key, size_t outputLength);

// S-MAC of a session: the derivation with constant 06 over host challenge || card challenge.
Bytes deriveSessionMac(const Bytes& macKey, const Bytes& hostChallenge, const Bytes& cardChallenge);
// The 8-byte cryptograms under S-MAC: constant 01 for the host's, 00 for the card's.
Bytes computeHostCryptogram(const Bytes& sessionMac, const Bytes& hostChallenge, const Bytes& cardChallenge);
Bytes computeCardCryptogram(const Bytes& sessionMac, const Bytes& hostChallenge, const Bytes& cardChallenge);

// True when the card cryptogram of an INITIALIZE UPDATE answer is the one the MAC key gives for
// these challenges: only a chip holding the key set can produce it, so a host that checks it
// before answering gives a fake chip nothing. Compared in constant time; false for any input of
// the wrong length.
bool verifyCardCryptogram(const Bytes& macKey, const Bytes& hostChallenge, const Bytes& cardChallenge,
                          const Bytes& cardCryptogram);

// EXTERNAL AUTHENTICATE at security level 00 (21 bytes): 84 82 00 00 10, the host cryptogram and
// the C-MAC, the first 8 bytes of AES-CMAC under S-MAC over a zero chaining value (16 bytes),
// 84 82 00 00 10 and the host cryptogram.
Bytes buildExternalAuthenticate(const Bytes& hostChallenge, const Bytes& cardChallenge, const Bytes& macKey);

// One key of PUT KEY (23 bytes): 88 11 10, the key encrypted under the data-encryption key
// (AES-128-ECB), 03 and the key check value (the first 3 bytes of sixteen 01 bytes encrypted
// under the key itself).
Bytes buildKeyComponent(const Bytes& key, const Bytes& dataEncryptionKey);

// PUT KEY replacing a key set (76 bytes): 80 D8, old key version, key identifier | 80, 46, new
// key version, the components of the encryption, MAC and data-encryption keys in that order,
// and 00.
Bytes buildPutKey(uint8_t newKeyVersion, uint8_t keyIdentifier, uint8_t oldKeyVersion, const Bytes& encKey,
                  const Bytes& macKey, const Bytes& dek, const Bytes& dataEncryptionKey);

}  // namespace scp03
