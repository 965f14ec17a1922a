/*
 * Copies, assigns, wipes and reads a token record's session state. Plain fields are copied
 * directly, while the session flag and key are read only under the source record's session lock.
 * Neither mutex is copied: each record keeps its own. The key is zeroed when a record is
 * destroyed.
 */
#include "transport/DeviceRecord.h"

#include <algorithm>

namespace {

// The volatile pointer forces every zeroing store to be performed, even though the memory is about
// to be released.
void wipe(DeviceRecord::SessionKey& key) {
  volatile uint8_t* bytes = key.data();
  for (size_t i = 0; i < key.size(); ++i) bytes[i] = 0;
}

}  // namespace

DeviceRecord::DeviceRecord(const DeviceRecord& other)
    : vendorId(other.vendorId),
      productId(other.productId),
      deviceInfo147(other.deviceInfo147),
      deviceInfo215(other.deviceInfo215),
      deviceInfo215Copy(other.deviceInfo215Copy),
      channelId(other.channelId),
      firmwareVersion(other.firmwareVersion),
      byteOrder(other.byteOrder),
      tokenName(other.tokenName),
      firmwareText(other.firmwareText),
      serial(other.serial),
      extraText(other.extraText),
      devicePublicKey(other.devicePublicKey),
      manufacturer(other.manufacturer),
      model(other.model) {
  // Only the source is locked; the new record's mutexes are freshly built and no other thread can
  // reach them yet.
  std::lock_guard<std::mutex> lock(other.sessionMutex_);
  sessionFlag_ = other.sessionFlag_;
  sessionKey_ = other.sessionKey_;
}

DeviceRecord& DeviceRecord::operator=(const DeviceRecord& other) {
  if (this == &other) return *this;
  vendorId = other.vendorId;
  productId = other.productId;
  deviceInfo147 = other.deviceInfo147;
  deviceInfo215 = other.deviceInfo215;
  deviceInfo215Copy = other.deviceInfo215Copy;
  channelId = other.channelId;
  firmwareVersion = other.firmwareVersion;
  byteOrder = other.byteOrder;
  tokenName = other.tokenName;
  firmwareText = other.firmwareText;
  serial = other.serial;
  extraText = other.extraText;
  devicePublicKey = other.devicePublicKey;
  manufacturer = other.manufacturer;
  model = other.model;
  uint8_t flag = 0;
  SessionKey key{};
  {
    std::lock_guard<std::mutex> lock(other.sessionMutex_);
    flag = other.sessionFlag_;
    key = other.sessionKey_;
  }
  std::lock_guard<std::mutex> lock(sessionMutex_);
  sessionFlag_ = flag;
  sessionKey_ = key;
  wipe(key);
  return *this;
}

DeviceRecord::~DeviceRecord() { wipe(sessionKey_); }

bool DeviceRecord::hasSession() const {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return sessionFlag_ == 1;
}

bool DeviceRecord::sessionKey(SessionKey& key) const {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  key = sessionKey_;
  return sessionFlag_ == 1;
}

void DeviceRecord::setSession(const SessionKey& key) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  sessionKey_ = key;
  sessionFlag_ = 1;
}

// Only the flag drops; the old key bytes stay until the next setSession or the destructor, and
// sessionKey still copies them while returning false.
void DeviceRecord::clearSession() {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  sessionFlag_ = 0;
}
