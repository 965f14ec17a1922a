#pragma once
// One token as the USB transport knows it: reached through HID reports or through its card reader.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/pcsc.h"
#include "transport/HidBackend.h"

struct UsbDeviceRecord {
  static constexpr uint32_t kBroadcastChannel = 0xFFFFFFFF;
  static constexpr size_t kMaxSerial = 31;
  static constexpr size_t kMaxPath = 127;

  std::string serial;
  std::string hidPath;  // empty for a token behind a card reader
  uint32_t productId = 0;
  uint32_t channelId = kBroadcastChannel;
  HidHandle hidDevice = nullptr;
  platform::pcsc::CardHandle cardHandle = 0;  // the transport's own connection, 0 when none
  uint32_t cardProtocol = 0;
  uint8_t cardFlag = 0;  // 1 when reached through the card reader
  // Set when an exchange over HID failed: the token may have gone and come back under the same
  // serial (a new token knows nothing of the old channel), so the next exchange starts with INIT.
  bool channelInDoubt = false;
  // Serialises the exchanges with this token; shared by every copy of the record.
  std::shared_ptr<std::mutex> tokenMutex = std::make_shared<std::mutex>();
};
