#pragma once
// Card-path tests build their handler with the card interface alone: the test bed's USB-family
// reader names a token by its name alone, so a handler with both interfaces would always take the
// USB path there.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handler/PKSC11Handler.h"
#include "handler/VelqorDSCLibrary.h"

namespace tests {

inline DeviceInterfaceFactory cardOnly() {
  DeviceInterfaceFactory factory;
  factory.card = DeviceInterfaceFactory::production().card;
  return factory;
}

// The serials the handler lists once the chip in the reader answers (empty after about 10 s).
inline std::vector<std::string> waitForCardSerials(PKSC11Handler& handler) {
  std::vector<std::string> serials;
  for (int i = 0; i < 200 && serials.empty(); ++i) {
    serials = velqor_getConnectedDeviceList(false, &handler);
    if (serials.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return serials;
}

}  // namespace tests
