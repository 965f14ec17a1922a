// Several emulated tokens side by side, found by serial: what a loopback transport
// (and later the HID and PC/SC fronts) enumerates and talks to.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/emulator/TokenEmulator.h"

namespace velqor::emulator {

class EmulatorBus {
 public:
  // Adds a token; a token with the serial of one already attached replaces it.
  std::shared_ptr<TokenEmulator> attach(std::shared_ptr<TokenEmulator> token);
  std::shared_ptr<TokenEmulator> attach(const TokenProfile& profile, const EmulatorOptions& options = {});
  void detach(const std::string& serial);
  void detachAll();

  std::shared_ptr<TokenEmulator> find(const std::string& serial) const;
  std::vector<std::shared_ptr<TokenEmulator>> tokens() const;  // in the order attached
  // Serials of the attached tokens of one product id, in the order attached.
  std::vector<std::string> serials(uint32_t productId) const;

  // One exchange with the token of that serial; empty when none is attached
  // (as a token unplugged mid-exchange).
  std::vector<uint8_t> handle(const std::string& serial, uint8_t hidCommand, const std::vector<uint8_t>& message);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TokenEmulator>> tokens_;
};

}  // namespace velqor::emulator
