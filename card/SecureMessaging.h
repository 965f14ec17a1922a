#pragma once
// Secure messaging of the PACE channel (AES-128, AES-CMAC cut to 8 bytes, the encrypted send
// sequence counter as IV): protecting one command and unprotecting one answer. Pure functions over
// the session's keys and counter, so that the byte forms can be tested and fuzzed without a card.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sm {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxCommand = 2048;

// Adds 1 to the big-endian counter (all-FF wraps to zero).
void incrementCounter(Bytes& counter);
// BER length: one byte below 128, else 0x80 + n and the value in n big-endian bytes.
Bytes berLength(size_t length);
// The data padded (0x80, then zeros to a multiple of 16; a whole block when already aligned) and
// encrypted under the encryption key with the encrypted counter as IV; empty when a key or the
// counter is not 16 bytes.
Bytes encryptData(const Bytes& encKey, const Bytes& counter, const Bytes& data);
// The reverse; the padding is taken off by hand: trailing zeros are skipped and the data are cut at
// a 0x80, else nothing is cut. Empty on failure or for empty input.
Bytes decryptData(const Bytes& encKey, const Bytes& counter, const Bytes& ciphertext);
// The same, telling a failure (false) from data that were all padding (true, empty).
bool decryptInto(const Bytes& encKey, const Bytes& counter, const Bytes& ciphertext, Bytes* plain);
// The first 8 bytes of AES-CMAC over the input padded with 0x80 and zeros to a multiple of 16.
Bytes mac8(const Bytes& macKey, const Bytes& input);

struct Command {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;
  uint16_t le = 0;  // 0: none expected
};

// Increments the counter and builds the protected APDU into `apdu`; its last byte is the Le byte
// (0x00 with large blocks, 0x80 with small ones). 0; -1 when the data cannot be encrypted; -103
// when the command would exceed 2048 bytes (nothing is built then).
int protectCommand(const Bytes& encKey, const Bytes& macKey, Bytes& counter, const Command& command,
                   bool largeBlocks, Bytes* apdu);

// What one answer came to.
struct Answer {
  int result = 0;            // 0 or -108
  bool dropChannel = false;  // the channel cannot be trusted any more
  std::string errorLine;     // logged at error level when not empty
  Bytes data;                // the decrypted response data, at most answerMax bytes
};

// Unprotects a whole (already chained) answer. An answer under 2 bytes, a plain error answer
// (exactly 2 bytes, or beginning with 69 or 6A), a missing or wrong MAC or a missing status object
// drop the channel; a status object other than 90 00 fails with the channel kept. The counter
// rises by 1 for every answer that is not a plain error.
Answer unprotectAnswer(const Bytes& encKey, const Bytes& macKey, Bytes& counter, const uint8_t* answer,
                       size_t length, size_t answerMax);

}  // namespace sm
