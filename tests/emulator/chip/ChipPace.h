// The chip's side of PACE (generic mapping, brainpoolP256r1, AES-128, id-PACE-ECDH-GM-AES-CBC-CMAC-128):
// MSE:SET AT arms it, GENERAL AUTHENTICATE steps 1 to 4 run it. Step 1 hands out the nonce
// encrypted under the password key, step 2 maps the generator, step 3 agrees the key, step 4
// exchanges the authentication tokens. The host's points are checked (on the curve, not at
// infinity, its key unlike the chip's) and so is its token; any failure ends the run.
#pragma once

#include <functional>
#include <optional>

#include "tests/emulator/chip/ChipApdu.h"

namespace velqor::chip {

class PaceResponder {
 public:
  using Random = std::function<Bytes(size_t length)>;
  struct SessionKeys {
    Bytes enc;
    Bytes mac;
  };

  static const Bytes kProtocolOid;  // 04 00 7F 00 07 02 02 04 02 02

  void abort();
  bool armed() const { return step_ > 0; }

  // MSE:SET AT (00 22 C1 A4): status word only.
  uint16_t setAuthenticationTemplate(const Command& command);
  // One GENERAL AUTHENTICATE. Step 4 fills `established` when the host's token is right.
  Bytes generalAuthenticate(const Command& command, const Bytes& passwordKey, const Random& random,
                            bool wrongChipToken, std::optional<SessionKeys>& established);

  // Authentication token: AES-CMAC of the public-key object (7F49 { 06 oid, 86 point }), 8 bytes.
  static Bytes authToken(const Bytes& macKey, const Bytes& point);
  // KDF of the shared secret: SHA-1(secret || counter)[0..15].
  static Bytes deriveKey(const Bytes& secret, uint32_t counter);

 private:
  Bytes fail(uint16_t statusWord);

  int step_ = 0;  // 0 idle, 1 armed, 2 nonce out, 3 mapped, 4 key agreed
  Bytes nonce_;
  Bytes mappedGenerator_;
  Bytes hostKey_;
  Bytes chipKey_;
  SessionKeys keys_;
};

}  // namespace velqor::chip
