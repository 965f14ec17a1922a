// The issuer security domain's side of GlobalPlatform SCP03 at security level 00: INITIALIZE
// UPDATE (card challenge and card cryptogram), EXTERNAL AUTHENTICATE (host cryptogram and C-MAC
// checked) and PUT KEY (key components decrypted with the data-encryption key of the set that
// authenticated, check values verified, the new set replacing the old one).
#pragma once

#include <functional>

#include "tests/emulator/chip/ChipApdu.h"

namespace velqor::chip {

struct Scp03KeySet {
  uint8_t version = 0xFF;  // FF: factory keys
  Bytes enc;
  Bytes mac;
  Bytes dek;
};

namespace scp03 {
// SCP03 data derivation: AES-CMAC over 11 zero bytes, constant, 00, length in bits (2 bytes), 01,
// context; the first `length` bytes.
Bytes derive(uint8_t constant, const Bytes& context, const Bytes& key, size_t length);
// The plaintext key of a PUT KEY component (88 11 10 cryptogram 03 check value), empty when the
// form or the check value is wrong.
Bytes openKeyComponent(const Bytes& component, const Bytes& dek);
}  // namespace scp03

class Scp03SecurityDomain {
 public:
  using Random = std::function<Bytes(size_t length)>;

  explicit Scp03SecurityDomain(Scp03KeySet keys) : keys_(std::move(keys)) {}

  Bytes initializeUpdate(const Command& command, const Random& random, bool wrongCardCryptogram);
  uint16_t externalAuthenticate(const Command& command);
  uint16_t putKey(const Command& command);

  bool authenticated() const { return authenticated_; }
  void endSession();
  const Scp03KeySet& keys() const { return keys_; }

 private:
  Scp03KeySet keys_;
  bool initialized_ = false;
  bool authenticated_ = false;
  Bytes sessionMac_;
  Bytes context_;
};

}  // namespace velqor::chip
