#pragma once
// INITIALIZE UPDATE, the command that opens an SCP03 session: the host sends its challenge, the
// chip answers with its key version, its challenge and its cryptogram. The answer comes from the
// chip and is read here with every length checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace scp03 {

// 80 50 00 00 08, the 8-byte host challenge, 00 (14 bytes): key version 00 lets the chip choose
// its key set. Empty when the challenge is not 8 bytes.
std::vector<uint8_t> buildInitializeUpdate(const std::vector<uint8_t>& hostChallenge);

struct InitializeUpdateResponse {
  std::vector<uint8_t> keyDiversificationData;  // 10 bytes
  uint8_t keyVersion = 0;                      // FF: the chip still has its factory keys
  uint8_t protocol = 0;                        // 03
  uint8_t parameter = 0;                       // the "i" parameter
  std::vector<uint8_t> cardChallenge;          // 8 bytes
  std::vector<uint8_t> cardCryptogram;         // 8 bytes
  std::vector<uint8_t> sequenceCounter;        // 3 bytes when the chip sent them, else empty
};

// Reads the data of an answer (its status word taken off). Nothing when the data is under the
// 29 bytes that end with the card cryptogram; bytes beyond the sequence counter are ignored.
std::optional<InitializeUpdateResponse> parseInitializeUpdateResponse(const uint8_t* data, size_t length);

}  // namespace scp03
