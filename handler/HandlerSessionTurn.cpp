// The handler's turns with the USB tokens (handler/SessionTurn.h). A turn is taken before any of
// the handler's own mutexes that the exchanges inside it may wait for, as the cross-process lock
// comes first in every exchange.
#include "handler/PKSC11Handler.h"
#include "transport/DeviceInterface.h"

session_turn::Turn PKSC11Handler::usbTurn(const PKSC11DeviceInterface* device, long timeoutMs) const {
  // The card path runs its operations in PC/SC transactions of its own.
  if (device == nullptr || device != interfaces().usb) return std::nullopt;
  // A session challenge the turn may run must not keep the other processes waiting while this one
  // makes its key pair and decodes its client credential. Within a turn already held that would
  // happen in it: a turn nested in another leaves it to the challenge.
  if (!engine_locks::heldByThisThread()) {
    if (auto* engine = dynamic_cast<DeviceInterface*>(interfaces().usb)) engine->prepareChallenges();
  }
  // The turn waits as the step it wraps would: the enumeration, or a request.
  const char* step = timeoutMs == engine_locks::kEnumerationTimeoutMs ? engine_locks::kInInitDevice
                                                                      : engine_locks::kInGetDeviceResponse;
  return session_turn::Turn(std::in_place, timeoutMs, step);
}
