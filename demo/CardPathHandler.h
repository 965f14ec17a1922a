#pragma once
// A handler that holds only the card interface, for the card tours: the test bed's USB-family
// reader names a token by its name alone, so the library's own handler would always take the USB
// path there.
#include <string>

#include "demo/TourSteps.h"
#include "handler/PKSC11Handler.h"

namespace tour {

inline DeviceInterfaceFactory cardOnlyInterfaces() {
  DeviceInterfaceFactory cardOnly;
  cardOnly.card = DeviceInterfaceFactory::production().card;
  return cardOnly;
}

class CardPathHandler {
 public:
  CardPathHandler() : handler_(cardOnlyInterfaces()) {
    const int init = handler_.init(0, nullptr, 2);
    step("initialise a card-path handler", init == 0, "result " + std::to_string(init));
  }
  PKSC11Handler& get() { return handler_; }

 private:
  PKSC11Handler handler_;
};

}  // namespace tour
