/*
 * Answers the PC/SC side of an emulated token. onApdu checks the header of each class-FF command
 * APDU and lets a queued status-word fault pre-empt the command. It answers the serial queries
 * itself, hands the data of vendor commands to the message handler, and appends the status word to
 * every reply. The fault queue is shared between the test thread and the APDU path, so every
 * access to it goes through mutex_.
 */
#include "tests/emulator/ApduFront.h"

#include <algorithm>
#include <iterator>

namespace velqor::emulator {

namespace {

// The vendor commands a token understands inside a wrapped APDU.
bool isVendorCommand(uint8_t command) {
  return command == 0x90 || command == 0xD1 || command == 0xD6 || command == 0xD7 || command == 0xD9;
}

}  // namespace

ApduFront::ApduFront(MessageHandler handler, std::string serial)
    : handler_(std::move(handler)), serial_(std::move(serial)) {}

std::vector<uint8_t> ApduFront::wrap(uint8_t command, const std::vector<uint8_t>& data) {
  // Sized at once: appending to the seven-byte header makes GCC's optimiser warn about a copy it
  // cannot see is in bounds.
  std::vector<uint8_t> apdu(apdu::kHeaderLength + data.size());
  // Layout is FF FF 00 <command> 00 Lc-high Lc-low: for command D1 with three data bytes the
  // result is FF FF 00 D1 00 00 03 followed by those bytes, ten in all.
  const uint8_t header[] = {apdu::kClass, apdu::kInstruction, 0x00, command, 0x00,
                            static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  static_assert(sizeof header == apdu::kHeaderLength, "the header of a wrapped command");
  std::copy(std::begin(header), std::end(header), apdu.begin());
  std::copy(data.begin(), data.end(), apdu.begin() + apdu::kHeaderLength);
  return apdu;
}

std::vector<uint8_t> ApduFront::answer(std::vector<uint8_t> data, uint16_t statusWord) const {
  // The status word goes last, high byte first: 0x9000 appends 90 00.
  data.push_back(static_cast<uint8_t>(statusWord >> 8));
  data.push_back(static_cast<uint8_t>(statusWord));
  return data;
}

std::vector<uint8_t> ApduFront::serialAnswer() const {
  return answer(std::vector<uint8_t>(serial_.begin(), serial_.end()), apdu::kSuccess);
}

std::vector<uint8_t> ApduFront::onApdu(const std::vector<uint8_t>& apdu) {
  if (apdu.size() < 4) return answer({}, apdu::kWrongLength);
  if (apdu[0] != apdu::kClass) return answer({}, apdu::kClassNotSupported);
  if (apdu[1] != apdu::kInstruction) return answer({}, apdu::kInstructionNotSupported);
  if (apdu[2] != 0x00) return answer({}, apdu::kWrongParameters);
  const uint8_t command = apdu[3];
  // Faults are taken only after class, instruction and P1 pass, so a malformed APDU never uses up
  // an injected fault.
  if (std::optional<uint16_t> injected = takeFault(command)) return answer({}, *injected);

  // The raw serial query is a short APDU with Le = 00 (FF FF 00 A2 00); a bare header is taken too.
  if (command == apdu::kSerialRaw && apdu.size() <= 5) return serialAnswer();
  // Byte 4 must be 00 and the whole APDU exactly seven bytes plus Lc: an Lc of 00 03 needs ten
  // bytes, and eleven are refused with 6700.
  if (apdu.size() < apdu::kHeaderLength || apdu[4] != 0x00) return answer({}, apdu::kWrongLength);
  size_t length = (static_cast<size_t>(apdu[5]) << 8) | apdu[6];
  if (length > apdu::kMaxData || apdu.size() != apdu::kHeaderLength + length) return answer({}, apdu::kWrongLength);
  if (command == apdu::kSerialWrapped || command == apdu::kSerialRaw) return serialAnswer();
  // Anything that is neither a serial query nor one of the five vendor commands gets 6A81 without
  // reaching the handler.
  if (!isVendorCommand(command)) return answer({}, apdu::kFunctionNotSupported);
  std::vector<uint8_t> message(apdu.begin() + apdu::kHeaderLength, apdu.end());
  return answer(handler_(command, message), apdu::kSuccess);
}

std::optional<uint16_t> ApduFront::takeFault(uint8_t command) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command && *it->command != command) continue;
    uint16_t statusWord = it->statusWord;
    // A count above zero is used up and the fault is removed when it reaches zero; -1 or 0 is
    // never removed. Returning right after erase keeps the invalidated iterator unused.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return statusWord;
  }
  return std::nullopt;
}

void ApduFront::injectStatusWord(StatusWordFault fault) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back(fault);
}

void ApduFront::clearFaults() {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.clear();
}

}  // namespace velqor::emulator
