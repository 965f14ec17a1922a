#pragma once
// One token's state on the card path: its own connection, the PACE channel's keys and counter,
// the remembered file and the cached DeviceInfo file. Lives in the card interface's session table
// and is only touched under that interface's lock.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "card/CardObjectFiles.h"
#include "card/DeviceInfoImage.h"
#include "platform/pcsc.h"

using Bytes = std::vector<uint8_t>;

struct CardSession {
  platform::pcsc::CardHandle cardHandle = 0;  // own connection; 0 = none
  uint32_t protocol = 0;
  bool paceEstablished = false;
  Bytes sessionEncKey;
  Bytes sessionMacKey;
  Bytes sendSequenceCounter;  // empty in a new session, 16 bytes from the first channel on
  Bytes pacePasswordKey;
  uint16_t selectedFileId = 0;
  std::array<uint8_t, deviceinfo::kSize> deviceInfoImage{};  // first byte 0xA7 when loaded
  cardobjects::ObjectCaches objectCaches;  // in-use index entries of this token, empty = unread
  std::string mcxSerialNumber;
  Bytes ssoPinHash;
  bool ssoVerified = false;
  bool ssoExpired = false;
  int pinNotChecked = 0;  // why the last password check never reached the card's verdict (0: it did)

  CardSession() = default;
  CardSession(const CardSession&) = default;
  CardSession& operator=(const CardSession&) = default;
  // The keys and the PIN hash are wiped when the session is forgotten (token gone, interface
  // destroyed, chip provisioned anew).
  ~CardSession();

  bool deviceInfoLoaded() const { return deviceInfoImage[0] == deviceinfo::kValidMark; }
  void forgetDeviceInfo() { deviceInfoImage.fill(0); }

  // The channel's keys go; the counter restarts at zero.
  void clearChannelKeys();
  // An error answer under secure messaging: the channel goes, the connection stays.
  void dropChannel();
  // The connection was lost: everything but the password key, the chip serial and the
  // single-sign-on state goes. The caller closes the connection first.
  void dropConnection();
};
