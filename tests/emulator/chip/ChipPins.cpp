#include "tests/emulator/chip/ChipPins.h"

#include <algorithm>

#include "tests/emulator/chip/ChipCrypto.h"

namespace velqor::chip {

namespace {
constexpr uint16_t kBlocked = 0x6983;
constexpr size_t kReferenceLength = 16;
}  // namespace

const Bytes kInitialPinReference = {0x5E, 0x0C, 0x93, 0xA7, 0xD1, 0xF8, 0x4B, 0x26,
                                    0xC0, 0x7E, 0x9A, 0x35, 0x16, 0xBD, 0x48, 0xF2};

void ChipPins::install(uint8_t reference, const Bytes& referenceData, int retryLimit) {
  Pin pin;
  pin.reference = referenceData;
  pin.limit = pin.left = std::max(1, retryLimit);
  pins_[reference] = pin;
}

void ChipPins::forgetVerified() {
  for (auto& [reference, pin] : pins_) pin.verified = false;
}

uint16_t ChipPins::triesStatus(const Pin& pin) const {
  return static_cast<uint16_t>(0x63C0 | std::min(pin.left, 15));
}

uint16_t ChipPins::verify(uint8_t reference, const Bytes& data) {
  auto found = pins_.find(reference);
  if (found == pins_.end()) return sw::kReferenceNotFound;
  Pin& pin = found->second;
  if (data.empty()) return pin.verified ? sw::kSuccess : triesStatus(pin);
  if (data.size() != kReferenceLength) return sw::kWrongLength;
  if (pin.left == 0) return kBlocked;
  if (!crypto::equalConstantTime(data, pin.reference)) {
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
    if (data.size() != kReferenceLength) return sw::kWrongLength;
    if (!plainSetup && !pin.verified) return sw::kSecurityStatus;
    pin.reference = data;
    return sw::kSuccess;
  }
  if (p1 == 0x00) {
    if (data.size() != 2 * kReferenceLength) return sw::kWrongLength;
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
