// Test set-up of an emulated token's contents: certificates put in place without the protocol, and
// device-information numbers changed while the token runs.
#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {

std::vector<uint8_t> TokenEmulator::addCertificateObject(const std::vector<uint8_t>& der, const std::string& label) {
  std::lock_guard<std::mutex> hold(mutex_);
  CertificateObject object;
  object.bytes = der;
  object.totalLength = der.size();
  object.chunks = 1;
  object.label = label;
  object.created = ++state_->creationCounter;
  Bytes id = unusedId(state_->certificates);
  state_->certificates[id] = std::move(object);
  return id;
}

void TokenEmulator::setInfoNumber(uint16_t claim, uint32_t value) {
  std::lock_guard<std::mutex> hold(mutex_);
  profile_.infoNumbers[claim] = value;
}

}  // namespace velqor::emulator
