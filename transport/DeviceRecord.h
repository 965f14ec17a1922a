#pragma once
// One connected USB token as the request engine knows it: identity, firmware, byte order and the
// session key agreed with it. The session key and flag are read and written under the record's
// own lock, so a request on one thread never sees a half-written key from a challenge on another.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

struct DeviceRecord {
  using SessionKey = std::array<uint8_t, 32>;

  uint32_t vendorId = 0;
  uint32_t productId = 0;
  uint32_t deviceInfo147 = 0;      // device-information claim 147
  uint32_t deviceInfo215 = 0;      // device-information claim 215
  uint32_t deviceInfo215Copy = 0;  // the same number once more
  uint32_t channelId = 0;
  double firmwareVersion = 0.0;    // leading number of the firmware text, as atof reads it
  uint8_t byteOrder = 0;           // 1 little-endian, anything else big-endian
  std::string tokenName;
  std::string firmwareText;
  std::string serial;
  std::string extraText;
  std::string devicePublicKey;     // base64 text; empty: answers are not verified
  std::string manufacturer;
  std::string model;

  DeviceRecord() = default;
  DeviceRecord(const DeviceRecord& other);
  DeviceRecord& operator=(const DeviceRecord& other);
  ~DeviceRecord();

  bool hasSession() const;
  // Copies the session key as it stands (zero until a first challenge) and returns the flag.
  bool sessionKey(SessionKey& key) const;
  void setSession(const SessionKey& key);
  void clearSession();
  // Held while a session is being agreed, so that threads sharing a token agree one session
  // instead of overwriting each other's.
  std::mutex& challengeMutex() const { return challengeMutex_; }

 private:
  mutable std::mutex sessionMutex_;
  mutable std::mutex challengeMutex_;
  uint8_t sessionFlag_ = 0;
  SessionKey sessionKey_{};
};
