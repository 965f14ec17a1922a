#pragma once
// The device interface of tokens spoken to as ISO 7816 cards: the slots every device interface
// offers, plus what only the card path can do: find chips without a serial number and provision
// a blank chip. The handler owns one and sends provisioning to it whatever interface is active.
#include "handler/VelqorDSCLibrary.h"
#include "transport/PKSC11DeviceInterface.h"

class CardDeviceInterface : public PKSC11DeviceInterface {
 public:
  // True when a token reader holds a chip that has no serial number yet.
  virtual bool hasUnserializedDevice() = 0;
  // Runs the chip provisioning script on the token with that serial, reporting each step.
  virtual P71ProvisionResult provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                             ProvisionProgress progress) = 0;
  // The same on the first token reader whose chip has no serial number.
  virtual P71ProvisionResult provisionUnserialized(const P71ProvisionConfig& config, ProvisionProgress progress) = 0;
};
