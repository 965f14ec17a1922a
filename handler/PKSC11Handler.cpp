// The handler's instance lifecycle and the answers of a handler that has no device interface.
#include "handler/PKSC11Handler.h"

#include "common/Logging.h"

PKSC11Handler::PKSC11Handler() = default;

PKSC11Handler::~PKSC11Handler() {
  // The active pointer aliases one of the owned interfaces: drop it before they go.
  activeInterface_ = nullptr;
  usbInterface_.reset();
  cardInterface_.reset();
}

int PKSC11Handler::noInterface(const char* operation) {
  logError(std::string(operation) + ": deviceInterface is null");
  return -1;
}

int PKSC11Handler::notAvailable(const char* operation) {
  logError(std::string(operation) + ": not available in this build");
  return -1;
}

// ---- Initialisation and device selection ----

int PKSC11Handler::init(int mode, void* /*cardHandle*/, int /*initType*/) {
  // The first initialisation fixes the client identity for the handler's life.
  if (firstInitMode_ < 0) firstInitMode_ = mode;
  return 0;
}

std::vector<std::string> PKSC11Handler::getConnectedDeviceList() {
  if (!usbInterface_ && !cardInterface_) {
    logError("getConnectedDeviceList: interfaces not initialized");
    return {};
  }
  return {};
}

int PKSC11Handler::getDeviceInitStatus() { return initStatus_.load(); }

TokenInfo PKSC11Handler::getTokenInfo(const char* /*serial*/) {
  getConnectedDeviceList();
  if (activeInterface_ == nullptr) noInterface("getTokenInfo");
  return TokenInfo{};
}

bool PKSC11Handler::hasUnserializedDevice() { return false; }

void PKSC11Handler::setExternalSmartcardHandle(void* cardHandle) {
  auto handle = reinterpret_cast<PKSC11DeviceInterface::CardHandle>(cardHandle);
  if (usbInterface_) usbInterface_->setExternalHandle(handle);
  if (cardInterface_) cardInterface_->setExternalHandle(handle);
}

void PKSC11Handler::clearExternalSmartcardHandle() {
  if (usbInterface_) usbInterface_->clearExternalHandle();
  if (cardInterface_) cardInterface_->clearExternalHandle();
}

namespace {
P71ProvisionResult noCardInterfaceResult() {
  P71ProvisionResult result;
  result.errorMessage = "CCID device interface not initialized";
  return result;
}
}  // namespace

P71ProvisionResult PKSC11Handler::provisionDevice(const char* /*serial*/, const P71ProvisionConfig& /*config*/,
                                                  ProvisionProgress /*progress*/) {
  return noCardInterfaceResult();
}

P71ProvisionResult PKSC11Handler::provisionUnserializedDevice(const P71ProvisionConfig& /*config*/,
                                                              ProvisionProgress /*progress*/) {
  return noCardInterfaceResult();
}

// ---- Object caches ----

int PKSC11Handler::initDevice(const char* /*serial*/, bool /*withCertificates*/) {
  logDebug("PKSC11Handler::initDevice - Entry");
  initStatus_.store(0);
  if (activeInterface_ == nullptr) {
    logError("Device interface not initialized");
    initStatus_.store(-1);
    return -1;
  }
  return -1;
}

void PKSC11Handler::deInitDevice(const char* serial) {
  if (serial == nullptr) return;
  certificateCache_.erase(serial);
  keyPairCache_.erase(serial);
}

namespace {
template <typename Record>
std::vector<Record>& entryOrEmpty(std::map<std::string, std::vector<Record>>& cache, const char* serial,
                                  std::vector<Record>& empty) {
  if (serial == nullptr) return empty;
  auto found = cache.find(serial);
  return found == cache.end() ? empty : found->second;
}
}  // namespace

std::vector<VelqorKeyPair>& PKSC11Handler::getKeyPairList(const char* serial) {
  return entryOrEmpty(keyPairCache_, serial, emptyKeyPairs_);
}

std::vector<VelqorCertificate>& PKSC11Handler::getCertificateList(const char* serial) {
  return entryOrEmpty(certificateCache_, serial, emptyCertificates_);
}

std::vector<VelqorSymmetricKey>& PKSC11Handler::getAesKeyList(const char* serial) {
  return entryOrEmpty(aesKeyCache_, serial, emptyAesKeys_);
}

// ---- Import, generation and deletion ----

int PKSC11Handler::importPfx(const char*, const char*, ImportPFXDetails*) { return noInterface("importPfx"); }

int PKSC11Handler::importCertificate(const char*, const char*, VelqorCertificate*) {
  return noInterface("importCertificate");
}

int PKSC11Handler::generateKeyPair(const char*, const char*, VelqorKeyPair*) {
  return noInterface("generateKeyPair");
}

int PKSC11Handler::updateKeyPairDetails(const char*, const unsigned char*, const char*, const char*,
                                        const unsigned char*, int) {
  return noInterface("updateKeyPairDetails");
}

int PKSC11Handler::deleteKeyPair(const char*, const unsigned char*, const char*, bool) {
  return noInterface("deleteKeyPair");
}

int PKSC11Handler::deleteCertificate(const char*, const unsigned char*, const char*) {
  return noInterface("deleteCertificate");
}

// ---- Signing and decryption ----

int PKSC11Handler::signHash(const char*, const unsigned char* credentialId, const char* password,
                            const unsigned char* hash, int, unsigned char*, int*, bool) {
  if (credentialId == nullptr || password == nullptr || hash == nullptr) {
    logError("Invalid input for sign hash");
    return -1;
  }
  getConnectedDeviceList();
  return noInterface("signHash");
}

int PKSC11Handler::signHash_pkcs7(const char*, const unsigned char*, const char*, const unsigned char*, int,
                                  unsigned char*, int*, bool) {
  return notAvailable("signHash_pkcs7");
}

int PKSC11Handler::decrypt(const char*, const unsigned char*, const char*, const unsigned char*, int,
                           unsigned char**, int*, bool) {
  getConnectedDeviceList();
  return noInterface("decrypt");
}

int PKSC11Handler::generateRamdomNumber(const char*, int, unsigned char*, bool hostGenerator) {
  if (hostGenerator) return notAvailable("generateRamdomNumber");
  logDebug("using hardware random number generator");
  return noInterface("generateRamdomNumber");
}

// ---- AES keys ----

int PKSC11Handler::generateAesKey(const char*, const char*, VelqorSymmetricKey*, int) {
  return noInterface("generateAesKey");
}

int PKSC11Handler::importAesKey(const char*, const char*, VelqorSymmetricKey*) { return noInterface("importAesKey"); }

int PKSC11Handler::deleteAesKey(const char*, const unsigned char*, const char*, bool) {
  return noInterface("deleteAesKey");
}

int PKSC11Handler::encryptAes(const char*, const unsigned char*, int, const unsigned char*, int, unsigned char**,
                              int*, bool, const unsigned char*, int, const unsigned char*, int, EncryptionType) {
  return notAvailable("encryptAes");
}

int PKSC11Handler::decryptAes(const char*, const unsigned char*, int, const unsigned char*, int, unsigned char**,
                              int*, bool, const unsigned char*, int) {
  return notAvailable("decryptAes");
}

// ---- Host-side services ----

int PKSC11Handler::encrypt(EncryptionType, PaddingMode, const unsigned char*, int, unsigned char*, int*,
                           const unsigned char*, int) {
  return notAvailable("encrypt");
}

int PKSC11Handler::verifySignature(const char*, const unsigned char*, int, const unsigned char*, int,
                                   const unsigned char*, int) {
  return notAvailable("verifySignature");
}

int PKSC11Handler::verifySignatureHash(uint32_t, const char*, const unsigned char*, int, const unsigned char*, int,
                                       const unsigned char*, int) {
  return notAvailable("verifySignatureHash");
}

int PKSC11Handler::decryptSymetric(const char*, const unsigned char*, int, unsigned char*, int*,
                                   const unsigned char*, int, const unsigned char*, int) {
  return notAvailable("decryptSymetric");
}

int PKSC11Handler::initHash(const char*, int, void**) { return notAvailable("initHash"); }

int PKSC11Handler::updateHash(void*, const unsigned char*, int) { return notAvailable("updateHash"); }

int PKSC11Handler::finalHash(void*, unsigned char*, int*) { return notAvailable("finalHash"); }

int PKSC11Handler::getCertificateDetails(const unsigned char*, int, CertificateDetails&) {
  return notAvailable("getCertificateDetails");
}

std::vector<unsigned char> PKSC11Handler::getCertificateSubject(const unsigned char*, int) {
  notAvailable("getCertificateSubject");
  return {};
}

std::vector<unsigned char> PKSC11Handler::getCertificateIssuer(const unsigned char*, int) {
  notAvailable("getCertificateIssuer");
  return {};
}

std::vector<unsigned char> PKSC11Handler::getCertificateSerialDER(const unsigned char*, int) {
  notAvailable("getCertificateSerialDER");
  return {};
}

std::vector<VelqorFileDer> PKSC11Handler::getFilesWithExtensionsAndConvertDER(const std::string&,
                                                                              const std::vector<std::string>&) {
  notAvailable("getFilesWithExtensionsAndConvertDER");
  return {};
}

KeyDetails PKSC11Handler::parsePfxFile(const std::string&, const std::string&) {
  notAvailable("parsePfxFile");
  return KeyDetails{};
}

// ---- Passwords and token administration ----

int PKSC11Handler::validatePassword(const char*, const char*, int, int*) {
  getConnectedDeviceList();
  return noInterface("validatePassword");
}

bool PKSC11Handler::changeUserPassword(const char*, const char*, const char*, int*, bool, bool) {
  noInterface("changeUserPassword");
  return false;
}

bool PKSC11Handler::changeSOPassword(const char*, std::string, std::string) {
  noInterface("changeSOPassword");
  return false;
}

int PKSC11Handler::setTokenName(const char*, std::string) { return noInterface("setTokenName"); }

int PKSC11Handler::setSingleSignOn(const char*, int) { return noInterface("setSingleSignOn"); }

int PKSC11Handler::initializeToken(const char*, std::string) { return noInterface("initializeToken"); }

int PKSC11Handler::zeroizeKey(const char*, std::string) { return noInterface("zeroizeKey"); }

// ---- Fingerprints ----

int PKSC11Handler::initFingerList(const char*) { return noInterface("getFingerListFromDevice"); }

std::vector<VelqorFingerPrint> PKSC11Handler::getFingerList(const char* serial) {
  if (serial == nullptr) return {};
  auto found = fingerprintCache_.find(serial);
  return found == fingerprintCache_.end() ? std::vector<VelqorFingerPrint>{} : found->second;
}

int PKSC11Handler::beginEnroll(const char*, std::string, const char*, unsigned char**, int*, int*) {
  return noInterface("beginEnroll");
}

int PKSC11Handler::continueEnroll(const char*, int*, const char*, const unsigned char*, int) {
  return noInterface("continueEnroll");
}

int PKSC11Handler::deleteFinger(const char*, std::string, const unsigned char*, int) {
  return noInterface("deleteFinger");
}

int PKSC11Handler::deleteAllFinger(const char*, std::string) { return noInterface("deleteAllFinger"); }

int PKSC11Handler::setFingerInfo(const char*, const unsigned char*, int, const char*) {
  return noInterface("setFingerInfo");
}
