// The card's side of a token reached through a PC/SC reader: it answers the class-FF APDUs in
// which the host wraps its messages (FF FF 00 <command> 00 Lc Lc <data>) with the reply and the
// status word 90 00, answers the serial queries (wrapped FF FF 00 D5 00 00 00 and raw
// FF FF 00 A2 00), and can be told to answer a status word instead.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velqor::emulator {

namespace apdu {
constexpr uint8_t kClass = 0xFF;
constexpr uint8_t kInstruction = 0xFF;
constexpr uint8_t kSerialWrapped = 0xD5;
constexpr uint8_t kSerialRaw = 0xA2;
constexpr size_t kHeaderLength = 7;
constexpr size_t kMaxData = 2044;
constexpr uint16_t kSuccess = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kWrongParameters = 0x6B00;
constexpr uint16_t kFunctionNotSupported = 0x6A81;
constexpr uint16_t kInstructionNotSupported = 0x6D00;
constexpr uint16_t kClassNotSupported = 0x6E00;
}  // namespace apdu

struct StatusWordFault {
  uint16_t statusWord = 0x6F00;
  // The command byte it hits (0xD5 / 0xA2 for the serial queries); unset hits every APDU.
  std::optional<uint8_t> command;
  int remaining = 1;  // hits left; -1 = always
};

class ApduFront {
 public:
  using MessageHandler = std::function<std::vector<uint8_t>(uint8_t command, const std::vector<uint8_t>& message)>;

  ApduFront(MessageHandler handler, std::string serial);

  // One command APDU in, the response APDU (data + status word) out.
  std::vector<uint8_t> onApdu(const std::vector<uint8_t>& apdu);

  void injectStatusWord(StatusWordFault fault);
  void clearFaults();

  // The host's wrapped request, for tests.
  static std::vector<uint8_t> wrap(uint8_t command, const std::vector<uint8_t>& data);

 private:
  std::optional<uint16_t> takeFault(uint8_t command);
  std::vector<uint8_t> answer(std::vector<uint8_t> data, uint16_t statusWord) const;
  std::vector<uint8_t> serialAnswer() const;

  MessageHandler handler_;
  std::string serial_;
  std::mutex mutex_;
  std::vector<StatusWordFault> faults_;
};

}  // namespace velqor::emulator
