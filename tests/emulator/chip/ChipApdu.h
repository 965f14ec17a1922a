// Command APDUs as the chip reads them (ISO 7816-4 cases 1 to 4, short and extended) and the
// status words it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velqor::chip {

using Bytes = std::vector<uint8_t>;

namespace sw {
constexpr uint16_t kSuccess = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;          // fewer bytes than asked: the file ends first
constexpr uint16_t kAuthenticationFailed = 0x6300;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kChainingUnsupported = 0x6884;
constexpr uint16_t kNoCurrentFile = 0x6986;
constexpr uint16_t kSecurityStatus = 0x6982;
constexpr uint16_t kConditionsOfUse = 0x6985;
constexpr uint16_t kSmObjectsIncorrect = 0x6988;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kWrongParameters = 0x6A86;
constexpr uint16_t kReferenceNotFound = 0x6A88;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kInstructionUnsupported = 0x6D00;
constexpr uint16_t kClassUnsupported = 0x6E00;
}  // namespace sw

struct Command {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;
  std::optional<size_t> ne;  // expected length; 256 or 65536 for a zero Le
  bool extended = false;
};

// Nullopt when the length bytes do not fit the APDU's size.
std::optional<Command> parseCommand(const Bytes& apdu);

// Data then the status word.
Bytes answer(const Bytes& data, uint16_t statusWord);
inline Bytes answer(uint16_t statusWord) { return answer({}, statusWord); }

}  // namespace velqor::chip
