#pragma once
// The HID calls of the USB transport behind a small interface: production uses hidapi; unit tests
// script reports through a fake (timing, channels, faults) without a device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HidDeviceInfo {
  std::string path;
  std::string serial;   // serial-number text, each wide character cut to its low 8 bits
  std::string product;  // product text, cut the same way
  int interfaceNumber = -1;
};

using HidHandle = void*;

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  virtual std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) = 0;
  // Opens the path for blocking reads; null when it cannot be opened.
  virtual HidHandle open(const std::string& path) = 0;
  virtual void close(HidHandle device) = 0;
  virtual int write(HidHandle device, const uint8_t* data, size_t length) = 0;
  // Waits at most timeoutMs for one report; 0 when none came, negative on failure.
  virtual int read(HidHandle device, uint8_t* data, size_t length, int timeoutMs) = 0;
};

HidBackend& hidapiBackend();
