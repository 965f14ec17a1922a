// The slots the card path does not offer (no own-credential keys, AES keys or fingerprints on a
// chip token): -1 at once, outputs untouched.
#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"

namespace {
// The single result that every unsupported entry point gives.
constexpr int kStub = -1;
}  // namespace

// No device records come from this path: the argument is ignored and the list is always empty.
std::vector<DeviceRecord> PKCS11CCIDDeviceInterface::initDevices(int) { return {}; }
// AES-key operations: each one gives kStub without reading any of its arguments.
int PKCS11CCIDDeviceInterface::deleteAesKeyFromDevice(const char*, const unsigned char*, int, std::string) {
  return kStub;
}
int PKCS11CCIDDeviceInterface::setAesKeyDataBlock(const char*, VelqorSymmetricKey*, std::string) { return kStub; }
int PKCS11CCIDDeviceInterface::createAesKey(const char*, VelqorSymmetricKey*, std::string) { return kStub; }
// An empty list, so a caller iterating the result finds no AES keys on a chip token.
std::vector<VelqorSymmetricKey> PKCS11CCIDDeviceInterface::getAesKeys(const char*) { return {}; }
// Encryption, like decryption below, gives -1 for every key and every input.
int PKCS11CCIDDeviceInterface::encrypt(const char*, const unsigned char*, int, std::string, std::string,
                                       const unsigned char*, int, unsigned char**, int*) {
  return kStub;
}
// Listing, lookup, import and deletion of own-credential keys all give -1, so a chip token never
// reports such a credential.
int PKCS11CCIDDeviceInterface::getCredentialListVelqor(const char*, unsigned char**, int*) { return kStub; }
int PKCS11CCIDDeviceInterface::getCredentialDataVelqorAes(const char*, const unsigned char*, VelqorSymmetricKey*) {
  return kStub;
}
int PKCS11CCIDDeviceInterface::getCredentialDataVelqor(const char*, const unsigned char*, VelqorKeyPair*) {
  return kStub;
}
int PKCS11CCIDDeviceInterface::importExternalKeyVelqor(const char*, const void*, std::string, int, std::string,
                                                       std::string, const unsigned char*, int, unsigned char**,
                                                       int*) {
  return kStub;
}
int PKCS11CCIDDeviceInterface::decryptVelqor(const char*, const unsigned char*, int, std::string,
                                             const unsigned char*, int, unsigned char**, int*) {
  return kStub;
}
int PKCS11CCIDDeviceInterface::deleteCredentialVelqor(const char*, const unsigned char*, int, std::string) {
  return kStub;
}
// Gives -1 like the rest, and its argument is ignored.
int PKCS11CCIDDeviceInterface::reserved33(const char*) { return kStub; }
// Fingerprint enrollment and management: beginEnroll gives -1, and continueEnroll and the finger
// list and info calls give -1 as well.
int PKCS11CCIDDeviceInterface::beginEnroll(const char*, std::string, const char*, unsigned char**, int*, int*) {
  return kStub;
}
int PKCS11CCIDDeviceInterface::continueEnroll(const char*, int*) { return kStub; }
int PKCS11CCIDDeviceInterface::deleteFinger(const char*, std::string, const unsigned char*, int) { return kStub; }
int PKCS11CCIDDeviceInterface::deleteAllFinger(const char*, std::string) { return kStub; }
int PKCS11CCIDDeviceInterface::getFingerList(const char*, unsigned char**, int*) { return kStub; }
int PKCS11CCIDDeviceInterface::getFingerInfo(const char*, const unsigned char*, int, char**) { return kStub; }
int PKCS11CCIDDeviceInterface::setFingerInfo(const char*, const unsigned char*, int, const char*) { return kStub; }
// challenge gives -1 for every device id.
int PKCS11CCIDDeviceInterface::challenge(const char*) { return kStub; }

