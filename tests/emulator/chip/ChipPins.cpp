/*
 * Keeps each PIN's reference data, retry limit, tries left and verified flag in `pins_`, keyed by
 * reference. `verify` changes the counter and the flag, `change` either rides on `verify` (P1 00)
 * or on a verification already made (P1 01), and `forgetVerified` clears every flag when a secure
 * channel ends.
 */
#include "tests/emulator/chip/ChipPins.h"

#include <algorithm>

#include "tests/emulator/chip/ChipCrypto.h"

namespace velqor::chip {

namespace {
constexpr uint16_t kBlocked = 0x6983;
constexpr size_t kReferenceLength = 16;
constexpr uint8_t kAdministratorReference = 0x01;
}  // namespace

// SHA-256("794013")[0..15]: the default user password opens a freshly provisioned token.
const Bytes kInitialPinReference = {0x4E, 0xB4, 0x18, 0xDA, 0xA4, 0x23, 0x60, 0x54,
                                    0xDE, 0xA7, 0x71, 0x11, 0x07, 0x85, 0x53, 0x79};

void ChipPins::install(uint8_t reference, const Bytes& referenceData, int retryLimit) {
  Pin pin;
  pin.reference = referenceData;
  // A limit below 1 is raised to 1, and installing again replaces the whole entry, verified flag
  // included.
  pin.limit = pin.left = std::max(1, retryLimit);
  pins_[reference] = pin;
}

void ChipPins::forgetVerified() {
  for (auto& [reference, pin] : pins_) pin.verified = false;
}

uint16_t ChipPins::triesStatus(const Pin& pin) const {
  // The low nibble is capped at 15, so 20 tries left still reads 63 CF.
  return static_cast<uint16_t>(0x63C0 | std::min(pin.left, 15));
}

uint16_t ChipPins::verify(uint8_t reference, const Bytes& data) {
  auto found = pins_.find(reference);
  if (found == pins_.end()) return sw::kReferenceNotFound;
  Pin& pin = found->second;
  if (data.empty()) return pin.verified ? sw::kSuccess : triesStatus(pin);
  // The length is checked before the blocked state, so a wrong-length attempt never uses up a try.
  if (data.size() != kReferenceLength) return sw::kWrongLength;
  if (pin.left == 0) return kBlocked;
  if (!crypto::equalConstantTime(data, pin.reference)) {
    // A wrong attempt also drops an earlier verification, and the last try gives 69 83 rather than
    // 63 C0.
    pin.verified = false;
    --pin.left;
    return pin.left == 0 ? kBlocked : triesStatus(pin);
  }
  pin.left = pin.limit;
  pin.verified = true;
  return sw::kSuccess;
}

uint16_t ChipPins::change(uint8_t p1, uint8_t reference, const Bytes& data, bool plainSetup) {
  auto found = pins_.find(reference);
  if (found == pins_.end()) return sw::kReferenceNotFound;
  Pin& pin = found->second;
  if (p1 == 0x01) {
    // The reference is replaced and its tries restored without marking it verified.
    if (data.size() != kReferenceLength) return sw::kWrongLength;
    // The administrator may set any PIN anew (the host's token initialisation resets the user's).
    if (!plainSetup && !pin.verified && !verified(kAdministratorReference)) return sw::kSecurityStatus;
    pin.reference = data;
    pin.left = pin.limit;
    return sw::kSuccess;
  }
  if (p1 == 0x00) {
    if (data.size() != 2 * kReferenceLength) return sw::kWrongLength;
    // The old half goes through `verify`, so a mismatch costs a try, and a match leaves the PIN
    // verified with its counter restored before the new half is stored.
    uint16_t status = verify(reference, Bytes(data.begin(), data.begin() + kReferenceLength));
    if (status != sw::kSuccess) return status;
    pin.reference.assign(data.begin() + kReferenceLength, data.end());
    return sw::kSuccess;
  }
  return sw::kWrongParameters;
}

bool ChipPins::verified(uint8_t reference) const {
  auto found = pins_.find(reference);
  return found != pins_.end() && found->second.verified;
}

int ChipPins::triesLeft(uint8_t reference) const {
  auto found = pins_.find(reference);
  return found == pins_.end() ? -1 : found->second.left;
}

Bytes ChipPins::referenceData(uint8_t reference) const {
  auto found = pins_.find(reference);
  return found == pins_.end() ? Bytes{} : found->second.reference;
}

}  // namespace velqor::chip
