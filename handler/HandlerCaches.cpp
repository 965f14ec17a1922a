// The per-token caches of key pairs and certificates: read from the token only by initDevice,
// incrementally (objects already cached are not read again), and handed to callers as per-thread
// snapshots.
//
// initDevice reads the token with no lock held and swaps the finished lists in, so readers on
// other threads keep the old lists until the new ones are complete. A list, or any object it
// names, that the token could not give fails initDevice and leaves the caches as they were: an
// unread list is not an empty one, nor a short one.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/PKSC11Handler.h"

namespace {

constexpr int kIdLength = 16;
constexpr int kNoList = -1;  // no interface or no serial to read a list from
constexpr uint32_t kFirstPartLength = 2048;  // a longer certificate is kept in two token objects
constexpr uint32_t kMaxSecondPartLength = 1024;
constexpr uint8_t kSecondPartMarker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xFA, 0xCE, 0xB0, 0x0C};
constexpr uint32_t kTrailerLength = sizeof(kSecondPartMarker) + kIdLength;

using ObjectId = std::array<uint8_t, kIdLength>;

// The ids an interface handed out (a new[] buffer of `count` 16-byte ids), copied and released.
class IdList {
 public:
  // Takes the buffer of one list call; a failed call's buffer (if any) is released unread.
  void take(unsigned char* buffer, int count, bool succeeded) {
    ids_.clear();
    if (succeeded && buffer != nullptr && count > 0) {
      ids_.resize(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) std::memcpy(ids_[i].data(), buffer + i * kIdLength, kIdLength);
    }
    delete[] buffer;
  }
  bool contains(const uint8_t* id) const {
    return std::any_of(ids_.begin(), ids_.end(), [&](const ObjectId& known) {
      return std::memcmp(known.data(), id, kIdLength) == 0;
    });
  }
  const std::vector<ObjectId>& ids() const { return ids_; }
  bool empty() const { return ids_.empty(); }

 private:
  std::vector<ObjectId> ids_;
};

using ListCall = int (PKSC11DeviceInterface::*)(const char*, unsigned char**, int*);

// The card interface answers a list with no entries with a code of its own (no credentials: -204, no
// certificates: -205) and a count of 0; that is an empty list, not one that could not be read.
constexpr int kNoEntriesAnswer = 0;
constexpr int kNoCredentialsAnswer = -204;
constexpr int kNoCertificatesAnswer = -205;

// One list call; `noEntries` is the answer that means an empty list.
int readIds(PKSC11DeviceInterface& device, ListCall call, const char* serial, int noEntries, IdList& ids) {
  unsigned char* buffer = nullptr;
  int count = 0;
  int code = (device.*call)(serial, &buffer, &count);
  if (code == noEntries && count == 0) code = 0;
  ids.take(buffer, count, code == 0);
  return code;
}

// One read of the token in a turn, sent again in that turn when the token renewed its session, as
// a request is (handler/SessionTurn.h): once when the turn holds the other processes out, up to
// three times in a turn that went on without them. Inside initDevice's turn the read's turn nests
// in it. `read` starts from a clean output each time: a read cut short leaves a part.
template <typename TakeTurn, typename Read>
int readInATurn(TakeTurn&& takeTurn, Read&& read) {
  return session_turn::inTurns(takeTurn, read);
}

bool hasKeyPair(const std::vector<VelqorKeyPair>& records, const uint8_t* id) {
  return std::any_of(records.begin(), records.end(), [&](const VelqorKeyPair& record) {
    return std::memcmp(record.credentialId, id, kIdLength) == 0;
  });
}

bool hasCertificate(const std::vector<VelqorCertificate>& records, const uint8_t* id) {
  return std::any_of(records.begin(), records.end(), [&](const VelqorCertificate& record) {
    return std::memcmp(record.certificateId, id, kIdLength) == 0;
  });
}

template <typename Record>
void numberFromOne(std::vector<Record>& records) {
  uint32_t id = 1;
  for (Record& record : records) record.id = id++;
}

bool endsWithTrailer(const VelqorCertificate& candidate, const uint8_t* trailer) {
  if (candidate.certificateLength <= kTrailerLength || candidate.certificateLength > sizeof(candidate.certificate)) {
    return false;
  }
  return std::memcmp(candidate.certificate + candidate.certificateLength - kTrailerLength, trailer,
                     kTrailerLength) == 0;
}

// Joins each 2048-byte first part with the object that names it in its trailer, and drops the
// second part of a certificate that was joined before (it is read again from the token each time).
void joinSplitCertificates(std::vector<VelqorCertificate>& records) {
  for (size_t position = 0; position < records.size(); ++position) {
    VelqorCertificate& first = records[position];
    if (first.certificateLength != kFirstPartLength && first.secondPartIdLength == kIdLength) {
      ObjectId second;
      std::memcpy(second.data(), first.secondPartId, kIdLength);
      for (size_t other = 0; other < records.size();) {
        if (other != position && std::memcmp(records[other].certificateId, second.data(), kIdLength) == 0) {
          records.erase(records.begin() + static_cast<std::ptrdiff_t>(other));
          if (other < position) --position;
        } else {
          ++other;
        }
      }
      continue;
    }
    if (first.certificateLength != kFirstPartLength) continue;
    uint8_t trailer[kTrailerLength];
    std::memcpy(trailer, kSecondPartMarker, sizeof(kSecondPartMarker));
    std::memcpy(trailer + sizeof(kSecondPartMarker), first.certificateId, kIdLength);
    for (size_t other = 0; other < records.size(); ++other) {
      if (other == position || !endsWithTrailer(records[other], trailer)) continue;
      const VelqorCertificate& rest = records[other];
      uint32_t restLength = rest.certificateLength - kTrailerLength;
      if (restLength > kMaxSecondPartLength) break;  // not a second part this record can take
      std::memcpy(first.certificate + kFirstPartLength, rest.certificate, restLength);
      first.certificateLength += restLength;
      std::memcpy(first.secondPartId, rest.certificateId, kIdLength);
      first.secondPartIdLength = kIdLength;
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(other));
      if (other < position) --position;
      break;
    }
  }
}

// AES key records hold the keys themselves: a copy is wiped before its memory is let go. The
// other records hold nothing secret.
template <typename Record>
void dropCopy(std::vector<Record>& records) {
  if constexpr (std::is_same_v<Record, VelqorSymmetricKey>) secure::wipe(records);
  records.clear();
}

// Refreshes a thread's copy of one token's list from the cache (call with the state lock held).
// The thread's copies of that kind for other tokens go: the thread has asked again, so it is done
// with them (callers copy the lists at once).
template <typename Record>
std::vector<Record>& refreshSnapshot(std::map<std::string, std::vector<Record>>& snapshots,
                                     const std::map<std::string, std::vector<Record>>& cache, const char* serial) {
  const std::string key = serial != nullptr ? serial : "";
  for (auto entry = snapshots.begin(); entry != snapshots.end();) {
    if (entry->first == key) {
      ++entry;
      continue;
    }
    dropCopy(entry->second);
    entry = snapshots.erase(entry);
  }
  std::vector<Record>& snapshot = snapshots[key];
  dropCopy(snapshot);
  auto found = serial != nullptr ? cache.find(serial) : cache.end();
  if (found != cache.end()) snapshot = found->second;
  return snapshot;
}

long kernelThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool kernelThreadRuns(long id) {
  struct stat info {};
  return ::stat(("/proc/self/task/" + std::to_string(id)).c_str(), &info) == 0;
}

}  // namespace

PKSC11Handler::ThreadSnapshots& PKSC11Handler::snapshotsOfThisThread() {
  if (snapshots_.size() >= pruneSnapshotsAt_) pruneEndedThreadSnapshots();
  // Map nodes never move, so a reference handed out stays valid while other threads add theirs.
  ThreadSnapshots& snapshots = snapshots_[std::this_thread::get_id()];
  snapshots.kernelThread = kernelThreadId();
  return snapshots;
}

// A thread that has ended cannot read its snapshots any more. Looking threads up costs a system
// call each, so it is done only when the table has doubled since the last time.
void PKSC11Handler::pruneEndedThreadSnapshots() {
  for (auto entry = snapshots_.begin(); entry != snapshots_.end();) {
    if (kernelThreadRuns(entry->second.kernelThread)) {
      ++entry;
      continue;
    }
    for (auto& [serial, keys] : entry->second.aesKeys) dropCopy(keys);
    entry = snapshots_.erase(entry);
  }
  pruneSnapshotsAt_ = std::max<size_t>(16, 2 * snapshots_.size());
}

void PKSC11Handler::wipeAesKeyCopies() {
  for (auto& [serial, keys] : aesKeyCache_) dropCopy(keys);
  for (auto& [thread, snapshots] : snapshots_) {
    for (auto& [serial, keys] : snapshots.aesKeys) dropCopy(keys);
  }
}

size_t PKSC11Handler::snapshotThreadCount() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return snapshots_.size();
}

std::vector<VelqorKeyPair>& PKSC11Handler::getKeyPairList(const char* serial) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return refreshSnapshot(snapshotsOfThisThread().keyPairs, keyPairCache_, serial);
}

std::vector<VelqorCertificate>& PKSC11Handler::getCertificateList(const char* serial) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return refreshSnapshot(snapshotsOfThisThread().certificates, certificateCache_, serial);
}

std::vector<VelqorSymmetricKey>& PKSC11Handler::getAesKeyList(const char* serial) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return refreshSnapshot(snapshotsOfThisThread().aesKeys, aesKeyCache_, serial);
}

std::vector<VelqorKeyPair> PKSC11Handler::getKeyPairListDevice(const char* serial, int* listFailure) {
  logDebug("PKSC11Handler::getKeyPairListDevice - Entry");
  if (listFailure != nullptr) *listFailure = kNoList;
  getConnectedDeviceList();
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    logError("getKeyPairListDevice: deviceInterface is null");
    return {};
  }
  if (serial == nullptr) {
    logError("getKeyPairListDevice: no serial");
    return {};
  }
  auto takeTurn = [&] { return usbTurn(device); };
  // A list with a key left out would stand for a token without that key: any read that fails
  // fails the whole list.
  auto failed = [&](const std::string& what, int code) {
    logError(what + std::to_string(code));
    if (listFailure != nullptr) *listFailure = code;
    return std::vector<VelqorKeyPair>();
  };

  IdList ordinary;
  int code = readInATurn(takeTurn, [&] {
    return readIds(*device, &PKSC11DeviceInterface::getCredentialList, serial, kNoCredentialsAnswer, ordinary);
  });
  if (code != 0) return failed("Get credential list from device failed : ", code);

  std::vector<VelqorKeyPair> result;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto cached = keyPairCache_.find(serial);
    if (cached != keyPairCache_.end()) result = cached->second;
  }
  for (const ObjectId& id : ordinary.ids()) {
    if (hasKeyPair(result, id.data())) continue;
    VelqorKeyPair record;
    code = readInATurn(takeTurn, [&] {
      record = VelqorKeyPair();
      return device->getKeyDetails(serial, id.data(), &record);
    });
    if (code != 0) return failed("Get key details failed : ", code);
    result.push_back(record);
  }

  // Only USB tokens have the own family: the card interface answers -1 to its list, asking nothing.
  IdList own;
  code = device != interfaces().usb ? 0 : readInATurn(takeTurn, [&] {
    return readIds(*device, &PKSC11DeviceInterface::getCredentialListVelqor, serial, kNoEntriesAnswer, own);
  });
  if (code != 0) return failed("Get velqor credential list from device failed : ", code);
  if (!own.empty()) {
    // The token's own identity key is never listed; its id comes from this token's information.
    std::string identityKeyId = tokenInfoFor(serial).identityKeyId;
    for (const ObjectId& id : own.ids()) {
      if (hasKeyPair(result, id.data())) continue;
      if (utils_.bytesToHex(id.data(), kIdLength) == identityKeyId) continue;
      VelqorKeyPair record;
      code = readInATurn(takeTurn, [&] {
        record = VelqorKeyPair();
        return device->getCredentialDataVelqor(serial, id.data(), &record);
      });
      if (code != 0) return failed("Get key details velqor failed : ", code);
      record.ownCredential = true;
      result.push_back(record);
    }
  }

  result.erase(std::remove_if(result.begin(), result.end(),
                              [&](const VelqorKeyPair& record) {
                                return !ordinary.contains(record.credentialId) && !own.contains(record.credentialId);
                              }),
               result.end());
  numberFromOne(result);
  if (listFailure != nullptr) *listFailure = 0;
  logDebug("PKSC11Handler::getKeyPairListDevice - Exit");
  return result;
}

std::vector<VelqorCertificate> PKSC11Handler::getCertificateListDevice(const char* serial, int* listFailure) {
  logDebug("PKSC11Handler::getCertificateListDevice - Entry");
  if (listFailure != nullptr) *listFailure = kNoList;
  getConnectedDeviceList();
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    logError("getCertificateListDevice: deviceInterface is null");
    return {};
  }
  if (serial == nullptr) {
    logError("getCertificateListDevice: no serial");
    return {};
  }
  auto takeTurn = [&] { return usbTurn(device); };
  // A certificate left out, or a split one without its second part, would stand for what the
  // token does not hold: any read that fails fails the whole list.
  auto failed = [&](const std::string& what, int code) {
    logError(what + std::to_string(code));
    if (listFailure != nullptr) *listFailure = code;
    return std::vector<VelqorCertificate>();
  };

  IdList ids;
  int code = readInATurn(takeTurn, [&] {
    return readIds(*device, &PKSC11DeviceInterface::getCertificateList, serial, kNoCertificatesAnswer, ids);
  });
  if (code != 0) return failed("Get certificate list from device failed : ", code);

  std::vector<VelqorCertificate> result;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto cached = certificateCache_.find(serial);
    if (cached != certificateCache_.end()) result = cached->second;
  }
  for (const ObjectId& id : ids.ids()) {
    if (hasCertificate(result, id.data())) continue;
    VelqorCertificate record;
    code = readInATurn(takeTurn, [&] {
      record = VelqorCertificate();
      return device->getCertificate(serial, id.data(), &record);
    });
    if (code != 0) return failed("Get certificate from device failed : ", code);
    result.push_back(record);
  }
  result.erase(std::remove_if(result.begin(), result.end(),
                              [&](const VelqorCertificate& record) { return !ids.contains(record.certificateId); }),
               result.end());
  joinSplitCertificates(result);
  numberFromOne(result);
  if (listFailure != nullptr) *listFailure = 0;
  logDebug("PKSC11Handler::getCertificateListDevice - Exit");
  return result;
}

int PKSC11Handler::initDevice(const char* serial, bool withCertificates) {
  logDebug("PKSC11Handler::initDevice - Entry");
  initStatus_.store(0);
  if (activeInterface() == nullptr) {
    logError("Device interface not initialized");
    initStatus_.store(-1);
    return -1;
  }
  if (serial == nullptr) {
    logError("initDevice: no serial");
    initStatus_.store(-1);
    return -1;
  }
  // Both lists in one turn with the token: one session serves every read. The reads inside take
  // their turns nested in this one.
  session_turn::Turn turn = usbTurn(activeInterface(), engine_locks::kRequestTimeoutMs);
  int failure = 0;
  std::vector<VelqorKeyPair> keyPairs = getKeyPairListDevice(serial, &failure);
  std::vector<VelqorCertificate> certificates;
  if (failure == 0 && withCertificates) certificates = getCertificateListDevice(serial, &failure);
  if (failure != 0) {
    // A list the token did not give whole is no list: the caches keep what they knew.
    logError("initDevice: the token's lists could not be read : " + std::to_string(failure));
    initStatus_.store(-1);
    return failure;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    certificateCache_[serial] = std::move(certificates);
    keyPairCache_[serial] = std::move(keyPairs);
  }
  initStatus_.store(1);
  return 0;
}

void PKSC11Handler::deInitDevice(const char* serial) {
  if (serial == nullptr) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  certificateCache_.erase(serial);
  keyPairCache_.erase(serial);
}

int PKSC11Handler::addKeypairToMap(const char* serial, const unsigned char* credentialId, VelqorKeyPair* out,
                                   bool ownFamily) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    logError("addKeypairToMap: deviceInterface is null");
    return -1;
  }
  if (serial == nullptr || credentialId == nullptr) {
    logError("addKeypairToMap: invalid argument");
    return -1;
  }
  VelqorKeyPair record;
  int code = ownFamily ? device->getCredentialDataVelqor(serial, credentialId, &record)
                       : device->getKeyDetails(serial, credentialId, &record);
  if (code != 0) {
    logError("Get key details in pfx import failed : " + std::to_string(code));
    return code;
  }
  record.ownCredential = ownFamily;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<VelqorKeyPair>& list = keyPairCache_[serial];
    record.id = list.empty() ? 1 : list.back().id + 1;
    list.push_back(record);
  }
  if (out != nullptr) *out = record;
  return 0;
}

void PKSC11Handler::removeKeyPairFromMap(const char* serial, const unsigned char* credentialId) {
  if (serial == nullptr || credentialId == nullptr) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto entry = keyPairCache_.find(serial);
  if (entry == keyPairCache_.end()) return;
  std::vector<VelqorKeyPair>& list = entry->second;
  auto found = std::find_if(list.begin(), list.end(), [&](const VelqorKeyPair& record) {
    return std::memcmp(record.credentialId, credentialId, kIdLength) == 0;
  });
  if (found != list.end()) list.erase(found);
}

void PKSC11Handler::emptyTokenLists(const std::string& serial) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto certificates = certificateCache_.find(serial);
  if (certificates != certificateCache_.end()) certificates->second.clear();
  auto keyPairs = keyPairCache_.find(serial);
  if (keyPairs != keyPairCache_.end()) keyPairs->second.clear();
}
