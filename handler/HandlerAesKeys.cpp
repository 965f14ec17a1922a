// AES keys that a token holds: generated, imported and deleted through the active interface. The
// handler's AES-key cache lists the keys this handler generated; imports are not listed in it.
//
// Key lengths and object-id lengths from callers are refused before the token is asked, and no
// key byte is ever written to the log.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/HandlerObjectId.h"
#include "handler/PKSC11Handler.h"

namespace {

// Byte length of credential ids, as compared in the cache and sent to the token on delete.
constexpr int kIdLength = 16;
// Size of a record's objectId array. A length above it is refused, so no copy or compare can run
// past the array.
constexpr uint32_t kMaxObjectId = sizeof(VelqorSymmetricKey::objectId);

// AES key sizes in bytes: 16, 24 or 32. For example, 20 or 0 is refused.
bool validAesKeyLength(int64_t length) { return length == 16 || length == 24 || length == 32; }

// Logs the message and gives -1, the answer for a refused argument.
int refuse(const std::string& message) {
  logError(message);
  return -1;
}

std::string aliasOf(const VelqorSymmetricKey& key) {
  // alias need not end in a NUL. memchr searches only the array, and if it finds no NUL the whole
  // array is the alias.
  const void* end = std::memchr(key.alias, '\0', sizeof(key.alias));
  return std::string(key.alias, end ? static_cast<const char*>(end) - key.alias : sizeof(key.alias));
}

bool sameObjectId(const VelqorSymmetricKey& a, const VelqorSymmetricKey& b) {
  // The lengths must match and fit the array before memcmp runs, so a bad length never reads past
  // objectId.
  return a.objectIdLength == b.objectIdLength && a.objectIdLength <= kMaxObjectId &&
         std::memcmp(a.objectId, b.objectId, a.objectIdLength) == 0;
}

// Gives the key a new object id of the handler's making; false when no random bytes were had.
bool assignNewObjectId(VelqorSymmetricKey& key) {
  std::vector<unsigned char> objectId = makeHandlerObjectId();
  if (objectId.empty()) return false;
  // Nothing is written before the empty check, so a failed call leaves the record as it was.
  // Zeroing the whole array means a shorter new id keeps no bytes of an older one.
  std::memset(key.objectId, 0, sizeof(key.objectId));
  std::memcpy(key.objectId, objectId.data(), objectId.size());
  key.objectIdLength = static_cast<uint32_t>(objectId.size());
  return true;
}

}  // namespace

int PKSC11Handler::generateAesKey(const char* serial, const char* password, VelqorSymmetricKey* key, int keyLength) {
  // Every operation needs an active interface; without one, noInterface gives the answer.
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("generateAesKey");
  if (serial == nullptr || key == nullptr) return refuse("generateAesKey: invalid argument");
  if (!validAesKeyLength(keyLength)) return refuse("generateAesKey: invalid key length : " + std::to_string(keyLength));
  // The checked length is stored in the record before the token sees it.
  key->keyLength = static_cast<uint32_t>(keyLength);
  logError("KEY USAGE IN GENERATE AES KEY : " + std::to_string(key->keyUsage));
  // Generation always gives a fresh object id, replacing any the caller put in the record.
  if (!assignNewObjectId(*key)) return -1;
  const std::string objectIdHex = utils_.bytesToHex(key->objectId, static_cast<int>(key->objectIdLength));
  logError("Generated new OBJECT ID: " + objectIdHex);
  logError("KEY ID FROM HANDLER GENERATE AESKEY FUNC: " + std::to_string(key->keyId));
  logError("OBJECT ID IN HANDLER GENERATE AESKEY FUNC: " + objectIdHex);
  logError("ALIAS NAME: " + aliasOf(*key));

  // A null password is sent as an empty string.
  int code = device->createAesKey(serial, key, password != nullptr ? password : "");
  if (code != 0) {
    logError("Handler AES key generation failed: " + std::to_string(code));
    return code;
  }
  logError(std::string("AES Key successfully written to device for serial: ") + serial);
  // The cache changes only after the token accepted the key, so a failed write leaves it
  // untouched.
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::vector<VelqorSymmetricKey>& list = aesKeyCache_[serial];
  bool duplicate = std::any_of(list.begin(), list.end(),
                               [&](const VelqorSymmetricKey& cached) { return sameObjectId(cached, *key); });
  // A key whose object id is already cached is not added twice. The generation still reports
  // success.
  if (duplicate) {
    logError(std::string("Duplicate AES key detected, cache not updated for serial: ") + serial);
    return 0;
  }
  // A full vector would reallocate inside push_back and free the old buffer unwiped. For example,
  // size 4 with capacity 4 reserves 2·4+1 = 9, and an empty vector reserves 1.
  if (list.size() == list.capacity()) {
    // Growing moves the keys: into a new buffer, with the old one wiped rather than just freed.
    std::vector<VelqorSymmetricKey> grown;
    grown.reserve(2 * list.size() + 1);
    grown = list;
    secure::wipe(list);
    // After the swap, grown holds the wiped old records and frees them when it goes out of scope.
    list.swap(grown);
  }
  list.push_back(*key);
  logError(std::string("New AES key added to cache for serial: ") + serial);
  return 0;
}

int PKSC11Handler::importAesKey(const char* serial, const char* password, VelqorSymmetricKey* key) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("importAesKey");
  if (serial == nullptr || key == nullptr) return refuse("importAesKey: invalid argument");
  // Unlike generate, import checks the length the caller already set in the record.
  if (!validAesKeyLength(key->keyLength)) {
    return refuse("importAesKey: invalid key length : " + std::to_string(key->keyLength));
  }
  if (key->objectIdLength > kMaxObjectId) {
    return refuse("importAesKey: invalid object id length : " + std::to_string(key->objectIdLength));
  }
  // A caller-given object id is kept; only an empty one gets a new id.
  if (key->objectIdLength == 0 && !assignNewObjectId(*key)) return -1;
  int code = device->setAesKeyDataBlock(serial, key, password != nullptr ? password : "");
  if (code != 0) {
    logError("Import aes key failed : " + std::to_string(code));
    return code;
  }
  return 0;
}

// The flag is ignored. keyId must point to kIdLength (16) bytes: they are sent to the token and
// compared with each cached credentialId.
int PKSC11Handler::deleteAesKey(const char* serial, const unsigned char* keyId, const char* password, bool) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("deleteAesKey");
  if (serial == nullptr || keyId == nullptr) return refuse("deleteAesKey: invalid argument");
  int code = device->deleteAesKeyFromDevice(serial, keyId, kIdLength, password != nullptr ? password : "");
  logError("return value from the delete aes key " + std::to_string(code));
  if (code != 0) {
    logError("Delete credential failed : " + std::to_string(code));
    return code;
  }
  // Reached only after the token deleted the key. A serial with no cache entry needs nothing more.
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto entry = aesKeyCache_.find(serial);
  if (entry == aesKeyCache_.end()) return 0;
  std::vector<VelqorSymmetricKey>& list = entry->second;
  // remove_if moves the records to keep to the front and leaves leftovers from kept to end. For
  // example, with three records and the middle one matching, kept ends at index 2 and one record
  // is wiped.
  auto kept = std::remove_if(list.begin(), list.end(), [&](const VelqorSymmetricKey& cached) {
    return std::memcmp(cached.credentialId, keyId, kIdLength) == 0;
  });
  // The records past the kept ones still hold key bytes (the deleted key's among them).
  secure::wipeMemory(list.data() + (kept - list.begin()),
                     static_cast<size_t>(list.end() - kept) * sizeof(VelqorSymmetricKey));
  // Erasing only after the wipe matters, because erased records' bytes stay in the vector's
  // capacity.
  list.erase(kept, list.end());
  logError(std::string("Key removed from keyListMap for serial: ") + serial);
  return 0;
}
