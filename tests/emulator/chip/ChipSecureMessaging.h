// The chip's side of AES secure messaging on a PACE channel: checks and opens a protected command
// (DO87 with padding indicator, DO97, DO8E), and protects an answer (DO87, DO99, DO8E). The send
// sequence counter is 16 bytes, raised once for the command and once for the answer; the IV of a
// cryptogram is the counter encrypted under the encryption key.
#pragma once

#include <cstdint>
#include <optional>

#include "tests/emulator/chip/ChipApdu.h"

namespace velqor::chip {

class SecureChannel {
 public:
  SecureChannel() = default;
  SecureChannel(Bytes encKey, Bytes macKey);

  bool open() const { return open_; }
  void close();
  const Bytes& encKey() const { return encKey_; }
  const Bytes& macKey() const { return macKey_; }
  const Bytes& counter() const { return counter_; }

  // The inner command (class without the SM bits), or nullopt when an object is missing, out of
  // order or malformed, the MAC is wrong or the padding is bad. The counter rises either way.
  std::optional<Command> unwrap(const Command& protectedCommand);

  struct AnswerFaults {
    bool wrongMac = false;
    bool noStatusObject = false;
  };
  // The protected answer's body (without the outer status word).
  Bytes wrap(const Bytes& data, uint16_t statusWord, AnswerFaults faults);

 private:
  void increment();
  Bytes iv() const;

  bool open_ = false;
  Bytes encKey_;
  Bytes macKey_;
  Bytes counter_ = Bytes(16, 0);
};

}  // namespace velqor::chip
