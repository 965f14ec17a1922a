// Fingers enrolled on a token's sensor. The handler's fingerprint cache is read from the token by
// initFingerList and afterwards changed only by this handler's completed enrolments and deletions,
// each after the token has answered 0.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "handler/PKSC11Handler.h"

namespace {

// Each id in the token's list takes exactly this many bytes, back to back, so id n starts at byte
// n*16. It is also the longest id accepted from a caller.
constexpr int kFingerIdLength = 16;
// More fingers than any sensor holds: a count above it is a broken answer, not a list.
constexpr int kMaxFingers = 1024;

// Logs the operation with a fixed message and gives -1, the code every argument check in this file
// returns.
int refuse(const char* operation) {
  logError(std::string(operation) + ": invalid argument");
  return -1;
}

// Accepts ids of 0 to 16 bytes. A zero-length id may come with a null pointer, since nothing is
// read then: (nullptr, 0) passes, while (nullptr, 4) or any length of 17 fails.
bool validFingerId(const unsigned char* fingerId, int length) {
  return length >= 0 && length <= kFingerIdLength && (length == 0 || fingerId != nullptr);
}

// Gives an empty list on a null device, a failed call, null ids or a count outside 1..kMaxFingers.
// Otherwise it gives one record per id, in the token's order. A finger whose name cannot be read
// is still listed, with an empty name.
std::vector<VelqorFingerPrint> readFingerList(PKSC11DeviceInterface* device, const char* serial) {
  if (device == nullptr) {
    logError("getFingerListFromDevice: deviceInterface is null");
    return {};
  }
  unsigned char* ids = nullptr;
  int count = 0;
  int code = device->getFingerList(serial, &ids, &count);
  std::vector<VelqorFingerPrint> fingers;
  if (code != 0) {
    logError("Get fingerList from device failed : " + std::to_string(code));
  } else if (ids != nullptr && count > 0 && count <= kMaxFingers) {
    for (int index = 0; index < count; ++index) {
      // The offset is computed in size_t. With the count capped at 1024, the last id starts at
      // most at 1023*16 = 16368.
      const unsigned char* id = ids + static_cast<size_t>(index) * kFingerIdLength;
      VelqorFingerPrint finger;
      finger.fingerId.assign(id, id + kFingerIdLength);
      char* name = nullptr;
      int info = device->getFingerInfo(serial, id, kFingerIdLength, &name);
      if (info != 0) {
        logError("Get finger info from device failed : " + std::to_string(info));
      } else if (name != nullptr) {
        finger.friendlyName = name;
      }
      // delete[] on a null pointer does nothing, so this line is reached whether or not the name
      // query succeeded.
      delete[] name;
      fingers.push_back(std::move(finger));
    }
  }
  // The id buffer is freed only after the loop, because each getFingerInfo call reads its id from
  // inside it.
  delete[] ids;
  return fingers;
}

}  // namespace

int PKSC11Handler::initFingerList(const char* serial) {
  // A null serial leaves the cache untouched yet still reports success.
  if (serial == nullptr) return 0;
  // The token is read before the lock is taken, so a slow device never holds stateMutex_. The
  // serial's whole list is then replaced.
  std::vector<VelqorFingerPrint> fingers = readFingerList(activeInterface(), serial);
  std::lock_guard<std::mutex> lock(stateMutex_);
  fingerprintCache_[serial] = std::move(fingers);
  return 0;
}

// Returns a copy, so later enrolments or deletions do not change a list already handed out. An
// unknown serial gives an empty list.
std::vector<VelqorFingerPrint> PKSC11Handler::getFingerList(const char* serial) {
  if (serial == nullptr) return {};
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto found = fingerprintCache_.find(serial);
  return found == fingerprintCache_.end() ? std::vector<VelqorFingerPrint>{} : found->second;
}

int PKSC11Handler::beginEnroll(const char* serial, std::string password, const char* fingerName,
                               unsigned char** fingerId, int* fingerIdLength, int* remainingSamples) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("beginEnroll");
  if (serial == nullptr || fingerName == nullptr || fingerId == nullptr || fingerIdLength == nullptr ||
      remainingSamples == nullptr) {
    return refuse("beginEnroll");
  }
  // The token supplies the new id and sample count. The cache changes only when continueEnroll
  // sees the last sample.
  return device->beginEnroll(serial, std::move(password), fingerName, fingerId, fingerIdLength, remainingSamples);
}

int PKSC11Handler::continueEnroll(const char* serial, int* remainingSamples, const char* fingerName,
                                  const unsigned char* fingerId, int fingerIdLength) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("continueEnroll");
  if (serial == nullptr || remainingSamples == nullptr || !validFingerId(fingerId, fingerIdLength)) {
    return refuse("continueEnroll");
  }
  int code = device->continueEnroll(serial, remainingSamples);
  if (code != 0) {
    logError("continueEnroll failed : " + std::to_string(code));
    return code;
  }
  // Samples are still wanted, so the enrolment is unfinished and nothing is cached yet.
  if (*remainingSamples != 0) return 0;
  // The caller passes back the id and name from beginEnroll. The record is appended without a
  // duplicate check, and a serial not yet cached gets a list holding only this finger.
  VelqorFingerPrint finger;
  if (fingerIdLength > 0) finger.fingerId.assign(fingerId, fingerId + fingerIdLength);
  finger.friendlyName = fingerName != nullptr ? fingerName : "";
  std::lock_guard<std::mutex> lock(stateMutex_);
  fingerprintCache_[serial].push_back(std::move(finger));
  return 0;
}

int PKSC11Handler::deleteFinger(const char* serial, std::string password, const unsigned char* fingerId,
                                int fingerIdLength) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("deleteFinger");
  if (serial == nullptr || fingerId == nullptr || fingerIdLength <= 0 || fingerIdLength > kFingerIdLength) {
    return refuse("deleteFinger");
  }
  int code = device->deleteFinger(serial, std::move(password), fingerId, fingerIdLength);
  if (code != 0) {
    logError("deleteFinger failed : " + std::to_string(code));
    return code;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto entry = fingerprintCache_.find(serial);
  // A serial never read into the cache has nothing to remove, and the token's deletion still
  // counts as success.
  if (entry == fingerprintCache_.end()) return 0;
  std::vector<VelqorFingerPrint>& list = entry->second;
  const size_t length = static_cast<size_t>(fingerIdLength);
  // Compared over the given length, and only within the record's own id.
  auto found = std::find_if(list.begin(), list.end(), [&](const VelqorFingerPrint& finger) {
    return finger.fingerId.size() >= length && std::memcmp(finger.fingerId.data(), fingerId, length) == 0;
  });
  // Only the first matching record is removed.
  if (found != list.end()) list.erase(found);
  return 0;
}

int PKSC11Handler::deleteAllFinger(const char* serial, std::string password) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("deleteAllFinger");
  if (serial == nullptr) return refuse("deleteAllFinger");
  int code = device->deleteAllFinger(serial, std::move(password));
  if (code != 0) {
    logError("deleteAllFinger failed : " + std::to_string(code));
    return code;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto entry = fingerprintCache_.find(serial);
  // The serial's entry stays in the map, emptied rather than erased.
  if (entry != fingerprintCache_.end()) entry->second.clear();
  return 0;
}

int PKSC11Handler::setFingerInfo(const char* serial, const unsigned char* fingerId, int fingerIdLength,
                                 const char* name) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("setFingerInfo");
  if (serial == nullptr || name == nullptr || fingerId == nullptr || fingerIdLength <= 0 ||
      fingerIdLength > kFingerIdLength) {
    return refuse("setFingerInfo");
  }
  // The cache is not updated here, so getFingerList shows the old friendlyName until
  // initFingerList reads the token again.
  return device->setFingerInfo(serial, fingerId, fingerIdLength, name);
}
