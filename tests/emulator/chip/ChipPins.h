// The applet's PIN objects: 01 administrator, 02 user, 03 secondary user. Each holds 16 bytes of
// reference data (the host sends the first half of SHA-256 of the password) and its own retry
// counter; a verified state lasts for one secure channel.
#pragma once

#include <map>

#include "tests/emulator/chip/ChipApdu.h"

namespace velqor::chip {

// Reference data every PIN gets at provisioning: that of the default password "794013".
extern const Bytes kInitialPinReference;

class ChipPins {
 public:
  void install(uint8_t reference, const Bytes& referenceData, int retryLimit);
  void clear() { pins_.clear(); }
  void forgetVerified();

  // VERIFY: 90 00, 63 Cx (x tries left), 69 83 (blocked), 6A 88 (no such PIN), 67 00.
  // Without data: 90 00 when verified on this channel, else 63 Cx.
  uint16_t verify(uint8_t reference, const Bytes& data);
  // CHANGE REFERENCE DATA: P1 01 new data only (the PIN or the administrator's must be verified
  // on this channel; the new data restore the tries),
  // P1 00 old and new data (32 bytes). `plainSetup` lets the creation phase set it unverified.
  uint16_t change(uint8_t p1, uint8_t reference, const Bytes& data, bool plainSetup);

  bool verified(uint8_t reference) const;
  bool exists(uint8_t reference) const { return pins_.count(reference) != 0; }
  int triesLeft(uint8_t reference) const;
  Bytes referenceData(uint8_t reference) const;

 private:
  struct Pin {
    Bytes reference;
    int limit = 15;
    int left = 15;
    bool verified = false;
  };
  uint16_t triesStatus(const Pin& pin) const;
  std::map<uint8_t, Pin> pins_;
};

}  // namespace velqor::chip
