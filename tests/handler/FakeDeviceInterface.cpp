#include "tests/handler/FakeDeviceInterface.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "transport/EngineLocks.h"
#include "transport/UndecryptableAnswers.h"

namespace handler_test {

namespace {

// Scripted codes are used up in order, one per call; once the queue is empty every further call
// gets 0, so a test only scripts the failures it wants.
int next(std::deque<int>& answers) {
  if (answers.empty()) return 0;
  int answer = answers.front();
  answers.pop_front();
  return answer;
}

// Builds one flat buffer holding 16 bytes per id, in list order. The memcpy always copies 16
// bytes, so each id must be at least that long. An empty list gives nullptr, not a zero-length
// buffer.
unsigned char* copyIds(const std::vector<Bytes>& ids) {
  if (ids.empty()) return nullptr;
  auto* buffer = new unsigned char[ids.size() * 16];
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(buffer + i * 16, ids[i].data(), 16);
  return buffer;
}

// Allocates at least one byte, so an empty result still hands back a non-null pointer; the caller
// learns the real size from the separate length.
unsigned char* copyOut(const Bytes& bytes) {
  auto* buffer = new unsigned char[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return buffer;
}

}  // namespace

// A scripted failure returns before out, count or listCalls_ are touched, so only successful lists
// advance the rotation.
int FakeDeviceInterface::listIds(std::deque<int>& answers, const std::vector<Bytes>& ids, unsigned char** out,
                                 int* count) {
  int answer = next(answers);
  if (answer != 0) return answer;
  std::vector<Bytes> handedOut = ids;
  // The offset is listCalls_ modulo the list size. For example, with ids a, b, c and listCalls_ at
  // 1, the list comes back as b, c, a; at 3 it is back to a, b, c.
  if (rotateLists && !handedOut.empty()) {
    std::rotate(handedOut.begin(), handedOut.begin() + static_cast<std::ptrdiff_t>(listCalls_ % handedOut.size()),
                handedOut.end());
  }
  // One counter serves the credential, own-family and certificate lists alike, so a call to one
  // list shifts the rotation seen by the next call to another.
  ++listCalls_;
  *out = copyIds(handedOut);
  *count = static_cast<int>(handedOut.size());
  return 0;
}

// Builds a 16-byte id with every byte set to fill; for example, idOf(7) is sixteen bytes of 7.
Bytes idOf(uint8_t fill) { return Bytes(16, fill); }

// The label is cut by snprintf to fit record.label, ending in a NUL. ownFamily decides whether the
// id is listed by getCredentialListVelqor (ownIds) or by getCredentialList (ordinaryIds); the key
// pair itself goes into keyPairs either way.
void addKeyPair(FakeDeviceInterface& device, const Bytes& id, bool ownFamily, const char* label) {
  VelqorKeyPair record;
  std::memcpy(record.credentialId, id.data(), 16);
  std::snprintf(record.label, sizeof(record.label), "%s", label);
  record.algorithm = 2;
  device.keyPairs[id] = record;
  (ownFamily ? device.ownIds : device.ordinaryIds).push_back(id);
}

// Adding the same id twice replaces the DER in the map but lists the id twice in certificateIds.
void addCertificate(FakeDeviceInterface& device, const Bytes& id, Bytes der) {
  device.certificates[id] = std::move(der);
  device.certificateIds.push_back(id);
}

// calls can be appended from several threads, hence the lock. initDevicesCalls counts just that
// one slot, on top of its entry in calls.
void FakeDeviceInterface::record(const char* slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls.push_back(slot);
  if (std::string(slot) == "initDevices") ++initDevicesCalls;
}

int FakeDeviceInterface::setExternalHandle(CardHandle) {
  record("setExternalHandle");
  return 0;
}

int FakeDeviceInterface::clearExternalHandle() {
  record("clearExternalHandle");
  return 0;
}

std::vector<std::string> FakeDeviceInterface::getConnectedDeviceList() {
  record("getConnectedDeviceList");
  return connected;
}

std::vector<DeviceRecord> FakeDeviceInterface::initDevices(int) {
  record("initDevices");
  return {};
}

// The found entry is copied into handedOut_, so the returned pointer stays valid only until the
// next getDeviceInfo call. An unknown id gives nullptr.
DeviceInfo* FakeDeviceInterface::getDeviceInfo(const char* deviceId) {
  record("getDeviceInfo");
  auto found = deviceInfo.find(deviceId);
  if (found == deviceInfo.end()) return nullptr;
  handedOut_ = found->second;
  return &handedOut_;
}

int FakeDeviceInterface::changeTokenPin(const char*, std::string, std::string) {
  record("changeTokenPin");
  return next(changePinAnswers);
}

// Returns a fixed field chosen by role, not a queued answer, so the count stays the same across
// calls until a test changes it.
int FakeDeviceInterface::getDevicePasswordFailureCount(const char*, bool soRole) {
  record("getDevicePasswordFailureCount");
  return soRole ? soAttemptsLeft : userAttemptsLeft;
}

int FakeDeviceInterface::getCredentialList(const char*, unsigned char** ids, int* count) {
  record("getCredentialList");
  return listIds(credentialListAnswers, ordinaryIds, ids, count);
}

int FakeDeviceInterface::getCredentialListVelqor(const char*, unsigned char** ids, int* count) {
  record("getCredentialListVelqor");
  return listIds(ownListAnswers, ownIds, ids, count);
}

int FakeDeviceInterface::getCertificateList(const char*, unsigned char** ids, int* count) {
  record("getCertificateList");
  return listIds(certificateListAnswers, certificateIds, ids, count);
}

// The arguments are saved in signCalls before the answer is taken, so even a failed sign shows
// what the handler asked for.
int FakeDeviceInterface::sign(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                              std::string password, const unsigned char* hash, int hashLength,
                              unsigned char** out, int* outLength) {
  record("sign");
  // When exchangesTakeTheSharedLock is set, the hold lives in this optional until the function
  // returns, so the whole exchange runs under the shared lock.
  std::optional<engine_locks::SharedHold> exchange;
  if (exchangesTakeTheSharedLock) exchange.emplace();
  signCalls.push_back({deviceId, Bytes(credentialId, credentialId + credentialIdLength), password,
                       Bytes(hash, hash + hashLength)});
  int answer = next(signAnswers);
  // kUndecryptable is not passed through as a code: it notes an undecryptable answer and fails
  // with -1.
  if (answer == kUndecryptable) {
    undecryptable_answers::note();
    return -1;
  }
  if (answer != 0) return answer;
  *out = copyOut(signature);
  *outLength = static_cast<int>(signature.size());
  return 0;
}

int FakeDeviceInterface::decrypt(const char*, const unsigned char*, int, std::string, const unsigned char*, int,
                                 unsigned char** plain, int* plainLength) {
  record("decrypt");
  std::optional<engine_locks::SharedHold> exchange;
  if (exchangesTakeTheSharedLock) exchange.emplace();
  int answer = next(decryptAnswers);
  if (answer != 0) return answer;
  *plain = copyOut(plaintext);
  *plainLength = static_cast<int>(plaintext.size());
  return 0;
}

// Uses the same decryptAnswers queue as decrypt, so both calls consume one shared script. Unlike
// decrypt it never takes the shared lock.
int FakeDeviceInterface::decryptVelqor(const char*, const unsigned char*, int, std::string, const unsigned char*,
                                       int, unsigned char** plain, int* plainLength) {
  record("decryptVelqor");
  int answer = next(decryptAnswers);
  if (answer != 0) return answer;
  *plain = copyOut(plaintext);
  *plainLength = static_cast<int>(plaintext.size());
  return 0;
}

// Not written to calls; keyDetailReads counts it instead. An unknown id returns 3 without touching
// any queue. A known id copies the record into keyPair first, so the record is written even when
// the queued code is a failure.
int FakeDeviceInterface::getKeyDetails(const char*, const unsigned char* credentialId, VelqorKeyPair* keyPair) {
  ++keyDetailReads;
  Bytes id(credentialId, credentialId + 16);
  auto found = keyPairs.find(id);
  if (found == keyPairs.end()) return 3;
  *keyPair = found->second;
  // objectAnswers[id] creates an empty queue on first use, so an id with no script succeeds.
  return next(objectAnswers[id]);
}

// Delegates to getKeyDetails, so it also bumps keyDetailReads and consumes the same per-object
// queue.
int FakeDeviceInterface::getCredentialDataVelqor(const char* deviceId, const unsigned char* credentialId,
                                                 VelqorKeyPair* keyPair) {
  return getKeyDetails(deviceId, credentialId, keyPair);
}

// certificateLength always gets the full size, even on failure. For a 100-byte DER whose queued
// code is a failure, only the first 50 bytes are copied and certificateId is left untouched.
int FakeDeviceInterface::getCertificate(const char*, const unsigned char* certificateId,
                                        VelqorCertificate* certificate) {
  ++certificateReads;
  Bytes id(certificateId, certificateId + 16);
  auto found = certificates.find(id);
  if (found == certificates.end()) return 3;
  certificate->certificateLength = static_cast<uint32_t>(found->second.size());
  int answer = next(objectAnswers[id]);
  // The core reads a certificate in chunks: a failed read has the first ones in place.
  const size_t written = answer == 0 ? found->second.size() : found->second.size() / 2;
  std::memcpy(certificate->certificate, found->second.data(), written);
  if (answer == 0) std::memcpy(certificate->certificateId, certificateId, 16);
  return answer;
}

// The id is appended to deletedOwn before the answer is taken, so failed deletions are listed too.
int FakeDeviceInterface::deleteCredentialVelqor(const char*, const unsigned char* credentialId, int, std::string) {
  record("deleteCredentialVelqor");
  deletedOwn.emplace_back(credentialId, credentialId + 16);
  return next(deleteOwnAnswers);
}

// Each call appends its fingerprint flag, so tests can check the flag passed on every validation
// in order.
int FakeDeviceInterface::validateTokenPassword(const char*, std::string, int fingerprintFlag) {
  record("validateTokenPassword");
  fingerprintFlags.push_back(fingerprintFlag);
  return next(userPasswordAnswers);
}

int FakeDeviceInterface::validateSOPassword(const char*, std::string) {
  record("validateSOPassword");
  return next(soPasswordAnswers);
}

int FakeDeviceInterface::changeSOPassword(const char*, std::string, std::string) {
  record("changeSOPassword");
  return next(changeSoAnswers);
}

// Returns the fixed initializeAnswer rather than a queue, so every call gets the same code until a
// test changes it.
int FakeDeviceInterface::initializeToken(const char*, std::string) {
  record("initializeToken");
  return initializeAnswer;
}

int FakeDeviceInterface::zeroizeKey(const char*, std::string) {
  record("zeroizeKey");
  return zeroizeAnswer;
}

// The name is kept even when setNameAnswer is a failure code.
int FakeDeviceInterface::setTokenName(const char*, std::string name) {
  record("setTokenName");
  lastName = name;
  return setNameAnswer;
}

int FakeDeviceInterface::setSingleSignOn(const char*, int32_t value) {
  record("setSingleSignOn");
  lastSingleSignOn = value;
  return singleSignOnAnswer;
}

// Always reports success with the given serial. The progress callback, if one is set, is called
// exactly once.
P71ProvisionResult FakeDeviceInterface::provisionDevice(const char* serial, const P71ProvisionConfig&,
                                                        ProvisionProgress progress) {
  record("provisionDevice");
  if (progress) progress("provisioning", "info");
  P71ProvisionResult result;
  result.success = true;
  result.serialNumber = serial;
  return result;
}

// Succeeds with no serial number set and never calls the progress callback.
P71ProvisionResult FakeDeviceInterface::provisionUnserialized(const P71ProvisionConfig&, ProvisionProgress) {
  record("provisionUnserialized");
  P71ProvisionResult result;
  result.success = true;
  return result;
}

}  // namespace handler_test
