#pragma once
// The commands the card interface sends, opened as the chip opens them: an interceptor on the
// fake reader takes each protected command, decrypts its DO87 under the chip's channel keys and
// records the inner class, instruction, parameters and data, then lets the chip answer it.
#include <optional>
#include <vector>

#include "tests/card/ChipOnFakeReader.h"
#include "tests/emulator/chip/ChipApdu.h"
#include "tests/emulator/chip/ChipCrypto.h"

namespace card_test {

struct PlainCommand {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;
  size_t le = 0;  // the expected length of its DO97; 0 without one
  Bytes header() const { return {cla, ins, p1, p2}; }
};

inline Bytes nextCounter(Bytes counter) {
  for (size_t i = counter.size(); i-- > 0;) {
    if (++counter[i] != 0) break;
  }
  return counter;
}

// The data of a protected command's DO87 (the first object), decrypted; empty without one.
inline Bytes openCryptogram(const velqor::chip::Command& command, const Bytes& encKey, const Bytes& counter) {
  const Bytes& body = command.data;
  if (body.size() < 3 || body[0] != 0x87) return {};
  size_t at = 1;
  size_t length = body[at++];
  if (length == 0x81 || length == 0x82) {
    const size_t count = length - 0x80;
    length = 0;
    for (size_t i = 0; i < count && at < body.size(); ++i) length = length << 8 | body[at++];
  }
  if (at + length > body.size() || length < 17) return {};
  const Bytes cryptogram(body.begin() + static_cast<long>(at + 1), body.begin() + static_cast<long>(at + length));
  const Bytes iv = velqor::chip::crypto::aesBlock(encKey, nextCounter(counter));
  bool ok = false;
  return velqor::chip::crypto::unpad(velqor::chip::crypto::aesCbcDecrypt(encKey, iv, cryptogram), ok);
}

// The expected length a protected command carries in its DO97 (00 or 00 00 for the largest).
inline size_t expectedLength(const velqor::chip::Command& command) {
  const Bytes& body = command.data;
  size_t at = 0;
  while (at + 2 <= body.size()) {
    const uint8_t tag = body[at++];
    size_t length = body[at++];
    if (length == 0x81 || length == 0x82) {
      const size_t count = length - 0x80;
      length = 0;
      for (size_t i = 0; i < count && at < body.size(); ++i) length = length << 8 | body[at++];
    }
    if (tag == 0x97 && length >= 1 && at + length <= body.size()) {
      size_t le = 0;
      for (size_t i = 0; i < length; ++i) le = le << 8 | body[at + i];
      return le != 0 ? le : (length == 1 ? 256 : 65536);
    }
    at += length;
  }
  return 0;
}

inline void recordPlainCommands(ChipOnFakeReader& bench, std::vector<PlainCommand>* out) {
  bench.interceptor = [&bench, out](const Bytes& apdu) -> std::optional<Bytes> {
    if (apdu.size() < 4 || (apdu[0] & 0x0C) != 0x0C || !bench.chip.channelOpen()) return std::nullopt;
    std::optional<velqor::chip::Command> command = velqor::chip::parseCommand(apdu);
    if (!command) return std::nullopt;
    PlainCommand plain{apdu[0], apdu[1], apdu[2], apdu[3], {}};  // the header as sent, SM class bits included
    plain.data = openCryptogram(*command, bench.chip.sessionEncKey(), bench.chip.sendSequenceCounter());
    plain.le = expectedLength(*command);
    out->push_back(plain);
    return std::nullopt;
  };
}

inline std::vector<PlainCommand> withInstruction(const std::vector<PlainCommand>& sent, uint8_t ins) {
  std::vector<PlainCommand> out;
  for (const PlainCommand& command : sent) {
    if (command.ins == ins) out.push_back(command);
  }
  return out;
}

}  // namespace card_test
