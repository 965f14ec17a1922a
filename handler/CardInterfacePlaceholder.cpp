// The card interface until the card path exists: no chip is ever reached, so every operation
// answers "device not ready" without touching its outputs.
#include "handler/CardInterfacePlaceholder.h"

#include "common/Logging.h"

namespace {
// Every int-returning token operation in this file returns this one value, the class's public
// -201, so callers see a single code whatever they asked for.
constexpr int kNotReady = CardInterfacePlaceholder::kDeviceNotReady;
}  // namespace

// All three parameters are unnamed and the class declares no fields, so each instance is stateless
// and any two instances behave identically.
CardInterfacePlaceholder::CardInterfacePlaceholder(std::string, std::string, std::string) {}

// The lent card handle is the caller's; with no chip to talk to there is nothing to keep.
int CardInterfacePlaceholder::setExternalHandle(CardHandle) { return 0; }
// Clearing succeeds even when no handle was ever set, because setExternalHandle stored nothing;
// set and clear can come in any order or be repeated.
int CardInterfacePlaceholder::clearExternalHandle() { return 0; }
// An empty list, so a caller enumerating connected tokens finds none.
std::vector<std::string> CardInterfacePlaceholder::getConnectedDeviceList() { return {}; }
// The type argument is ignored; no record is produced for any type.
std::vector<DeviceRecord> CardInterfacePlaceholder::initDevices(int) { return {}; }
// Null for every id, so a caller must test the pointer before using it; there is no info object to
// own or free.
DeviceInfo* CardInterfacePlaceholder::getDeviceInfo(const char*) { return nullptr; }

// From here down each operation returns kNotReady without reading any argument, so null ids or
// passwords are harmless and nothing is ever written through an output pointer.
int CardInterfacePlaceholder::changeTokenPin(const char*, std::string, std::string) { return kNotReady; }
int CardInterfacePlaceholder::getDevicePasswordFailureCount(const char*, bool) { return kNotReady; }
// *ids and *count keep whatever the caller put there, so they must not be read unless a call
// returned 0.
int CardInterfacePlaceholder::getCredentialList(const char*, unsigned char**, int*) { return kNotReady; }
// No signature buffer is allocated; *signature and *signatureLength are left untouched.
int CardInterfacePlaceholder::sign(const char*, const unsigned char*, int, std::string, const unsigned char*, int,
                                   unsigned char**, int*) {
  return kNotReady;
}
int CardInterfacePlaceholder::deleteAesKeyFromDevice(const char*, const unsigned char*, int, std::string) {
  return kNotReady;
}
int CardInterfacePlaceholder::deleteCredential(const char*, const unsigned char*, int, std::string) {
  return kNotReady;
}
int CardInterfacePlaceholder::setCertificate(const char*, std::string, const unsigned char*, int, std::string,
                                             const unsigned char*, int, unsigned char**, int*) {
  return kNotReady;
}
int CardInterfacePlaceholder::getCertificateList(const char*, unsigned char**, int*) { return kNotReady; }
int CardInterfacePlaceholder::deleteCertificate(const char*, const unsigned char*, int, std::string) {
  return kNotReady;
}
// The key object is neither read nor changed.
int CardInterfacePlaceholder::setAesKeyDataBlock(const char*, VelqorSymmetricKey*, std::string) { return kNotReady; }
int CardInterfacePlaceholder::createAesKey(const char*, VelqorSymmetricKey*, std::string) { return kNotReady; }
// List-style calls answer with an empty vector rather than an error code, so "no keys" and "no
// card" look the same to the caller.
std::vector<VelqorSymmetricKey> CardInterfacePlaceholder::getAesKeys(const char*) { return {}; }
int CardInterfacePlaceholder::generateKeyPair(const char*, std::string, int, std::string, std::string,
                                              const unsigned char*, int, unsigned char**, int*) {
  return kNotReady;
}
int CardInterfacePlaceholder::encrypt(const char*, const unsigned char*, int, std::string, std::string,
                                      const unsigned char*, int, unsigned char**, int*) {
  return kNotReady;
}
int CardInterfacePlaceholder::decrypt(const char*, const unsigned char*, int, std::string, const unsigned char*, int,
                                      unsigned char**, int*) {
  return kNotReady;
}
// *ownCredential is not set either, so a caller must not branch on it after this failure.
int CardInterfacePlaceholder::importExternalKey(const char*, const void*, std::string, int, std::string, std::string,
                                                const unsigned char*, int, unsigned char**, int*, bool*) {
  return kNotReady;
}
int CardInterfacePlaceholder::setCredentialInfo(const char*, const unsigned char*, int, std::string, std::string,
                                                const unsigned char*, int) {
  return kNotReady;
}
int CardInterfacePlaceholder::getCredentialListVelqor(const char*, unsigned char**, int*) { return kNotReady; }
int CardInterfacePlaceholder::getCredentialDataVelqorAes(const char*, const unsigned char*, VelqorSymmetricKey*) {
  return kNotReady;
}
int CardInterfacePlaceholder::getCredentialDataVelqor(const char*, const unsigned char*, VelqorKeyPair*) {
  return kNotReady;
}
int CardInterfacePlaceholder::importExternalKeyVelqor(const char*, const void*, std::string, int, std::string,
                                                      std::string, const unsigned char*, int, unsigned char**,
                                                      int*) {
  return kNotReady;
}
int CardInterfacePlaceholder::decryptVelqor(const char*, const unsigned char*, int, std::string,
                                            const unsigned char*, int, unsigned char**, int*) {
  return kNotReady;
}
int CardInterfacePlaceholder::deleteCredentialVelqor(const char*, const unsigned char*, int, std::string) {
  return kNotReady;
}
int CardInterfacePlaceholder::validateTokenPassword(const char*, std::string, int) { return kNotReady; }
// The buffer is not filled, whatever length is asked for, zero and negative included.
int CardInterfacePlaceholder::generateRamdomNumber(const char*, int, unsigned char*) { return kNotReady; }
int CardInterfacePlaceholder::setTokenName(const char*, std::string) { return kNotReady; }
int CardInterfacePlaceholder::getCertificate(const char*, const unsigned char*, VelqorCertificate*) {
  return kNotReady;
}
int CardInterfacePlaceholder::reserved33(const char*) { return kNotReady; }
int CardInterfacePlaceholder::getKeyDetails(const char*, const unsigned char*, VelqorKeyPair*) { return kNotReady; }
int CardInterfacePlaceholder::validateSOPassword(const char*, std::string) { return kNotReady; }
int CardInterfacePlaceholder::changeSOPassword(const char*, std::string, std::string) { return kNotReady; }
int CardInterfacePlaceholder::initializeToken(const char*, std::string) { return kNotReady; }
int CardInterfacePlaceholder::zeroizeKey(const char*, std::string) { return kNotReady; }
// *remainingSamples is left as it was, so an enrolment loop driven by it has to stop on the error
// code instead.
int CardInterfacePlaceholder::beginEnroll(const char*, std::string, const char*, unsigned char**, int*, int*) {
  return kNotReady;
}
int CardInterfacePlaceholder::continueEnroll(const char*, int*) { return kNotReady; }
int CardInterfacePlaceholder::deleteFinger(const char*, std::string, const unsigned char*, int) { return kNotReady; }
int CardInterfacePlaceholder::deleteAllFinger(const char*, std::string) { return kNotReady; }
int CardInterfacePlaceholder::getFingerList(const char*, unsigned char**, int*) { return kNotReady; }
int CardInterfacePlaceholder::getFingerInfo(const char*, const unsigned char*, int, char**) { return kNotReady; }
int CardInterfacePlaceholder::setFingerInfo(const char*, const unsigned char*, int, const char*) { return kNotReady; }
// The value is ignored.
int CardInterfacePlaceholder::setSingleSignOn(const char*, int32_t) { return kNotReady; }
int CardInterfacePlaceholder::challenge(const char*) { return kNotReady; }

// Always false, so a caller that checks this before calling provisionUnserialized never gets there
// through that check.
bool CardInterfacePlaceholder::hasUnserializedDevice() { return false; }

// The serial, config and progress callback are all ignored; progress is never invoked.
P71ProvisionResult CardInterfacePlaceholder::provisionDevice(const char*, const P71ProvisionConfig&,
                                                             ProvisionProgress) {
  // Writes the same log line an open failure would, with -201 as the code, although no open is
  // attempted.
  logError("CCID provisionDevice: openDevice failed: " + std::to_string(kNotReady));
  // Every field except errorMessage keeps the default that P71ProvisionResult gives it.
  P71ProvisionResult result;
  result.errorMessage = "Failed to open device";
  return result;
}

// Unlike provisionDevice this writes no log line; the progress callback is not called either.
P71ProvisionResult CardInterfacePlaceholder::provisionUnserialized(const P71ProvisionConfig&, ProvisionProgress) {
  P71ProvisionResult result;
  result.errorMessage = "No unserialized devices found";
  return result;
}
