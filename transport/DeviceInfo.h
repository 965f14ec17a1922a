#pragma once
// The device information of one token, as a device interface reads it. The interface that made a
// record owns it; callers copy what they need and never free it.
#include <cstdint>
#include <string>

struct DeviceInfo {
  std::string projectId;       // claim 42 on the USB path
  std::string tokenName;       // claim 25
  std::string model;           // claim 23
  std::string manufacturer;    // claim 22
  std::string firmwareVersion; // claim 84; empty when the token sends it as anything but text
  std::string identityKeyId;   // claim 21 as upper-case hexadecimal text
  std::string spareText1;
  std::string spareText2;
  std::string spareText3;

  uint32_t modelFlag = 0;  // 1 when the model text is longer than 4 characters and its fifth is '0'
  uint32_t info145 = 0;
  uint32_t info146 = 0;
  uint32_t info147 = 0;
  uint32_t info56 = 0;
  uint32_t info55 = 0;
  uint32_t userPasswordRetries = 0;  // claim 57
  uint32_t info215 = 0;
  uint32_t info219 = 0;
  uint32_t info60 = 0;
  uint32_t singleSignOn = 0;         // claim 65
  uint32_t singleSignOnActive = 0;   // claim 66
  uint32_t fingerprintCapacity = 0;  // claim 103
  uint32_t fingerprintSlotsFree = 0; // claim 104
  uint32_t info204 = 0;
  uint32_t info218 = 0;
  uint32_t cardInfoValue = 0;        // card path only
};
