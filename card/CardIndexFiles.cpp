// The card's index files and public-key files, read and written whole through the card file
// access, and the per-token caches of in-use index entries that every successful index write
// refills.
#include "card/CardObjectFiles.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"

using cardobjects::CertInfo;
using cardobjects::KeyIdInfo;

namespace {

// Succeeds only when readEF succeeds and hands back exactly Image::kLength bytes, so the image is
// always read whole from offset 0.
template <typename Image>
bool readIndex(PKCS11CCIDDeviceInterface& card, const char* serial, uint16_t fileId, Image* image) {
  uint16_t length = 0;
  return card.readEF(serial, fileId, 0, static_cast<uint16_t>(Image::kLength), image->bytes.data(), &length) &&
         length == Image::kLength;
}

}  // namespace

// Reads the key index without touching the cached entries; false when the read fails or comes back
// short.
bool PKCS11CCIDDeviceInterface::getKeyPairInfo(const char* serial, KeyIdInfo* image) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (readIndex(*this, serial, cardobjects::kKeyIndexFile, image)) return true;
  logError("CCID getKeyPairInfo: readEF failed");
  return false;
}

// The whole image is written from offset 0; only after the write succeeds is the session's key
// cache replaced by the image's in-use entries, so a failed write leaves the cache as it was.
// findSession adds a session entry when none exists.
bool PKCS11CCIDDeviceInterface::setKeyPairInfo(const char* serial, const KeyIdInfo& image) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!updateEF(serial, cardobjects::kKeyIndexFile, 0, image.bytes.data(), static_cast<uint16_t>(KeyIdInfo::kLength))) {
    logError("CCID setKeyPairInfo: updateEF failed");
    return false;
  }
  findSession(serial).objectCaches.keyPairInfoCache = image.inUseEntries();
  return true;
}

bool PKCS11CCIDDeviceInterface::getCertificateInfo(const char* serial, CertInfo* image) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (readIndex(*this, serial, cardobjects::kCertIndexFile, image)) return true;
  logError("CCID getCertificateInfo: readEF failed");
  return false;
}

// Same order as setKeyPairInfo: the write first, then the certificate cache is replaced.
bool PKCS11CCIDDeviceInterface::setCertificateInfo(const char* serial, const CertInfo& image) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!updateEF(serial, cardobjects::kCertIndexFile, 0, image.bytes.data(), static_cast<uint16_t>(CertInfo::kLength))) {
    logError("CCID setCertificateInfo: updateEF failed");
    return false;
  }
  findSession(serial).objectCaches.certificateInfoCache = image.inUseEntries();
  return true;
}

// Appends the in-use entries of a freshly read index to whatever the cache already holds; on a
// failed read the cache is left unchanged.
bool PKCS11CCIDDeviceInterface::fillKeyPairInfoCache(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  KeyIdInfo image;
  if (!getKeyPairInfo(serial, &image)) return false;
  std::vector<cardobjects::KeyEntry>& cache = findSession(serial).objectCaches.keyPairInfoCache;
  for (const cardobjects::KeyEntry& entry : image.inUseEntries()) cache.push_back(entry);
  return true;
}

bool PKCS11CCIDDeviceInterface::fillCertificateInfoCache(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  CertInfo image;
  if (!getCertificateInfo(serial, &image)) return false;
  std::vector<cardobjects::CertEntry>& cache = findSession(serial).objectCaches.certificateInfoCache;
  for (const cardobjects::CertEntry& entry : image.inUseEntries()) cache.push_back(entry);
  return true;
}

// Resets both caches of the session to empty, creating the session entry if the serial had none.
void PKCS11CCIDDeviceInterface::clearObjectCaches(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  findSession(serial).objectCaches = cardobjects::ObjectCaches{};
}

// Reads at most kPublicKeyFileLength bytes and returns -701 both when the read fails and when the
// stored length field does not fit the image; 0 with publicKey filled otherwise.
int PKCS11CCIDDeviceInterface::getKeyPairPublicKey(const char* serial, uint16_t fileId, Bytes* publicKey) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  uint8_t image[cardobjects::kPublicKeyFileLength];
  uint16_t length = 0;
  if (!readEF(serial, fileId, 0, static_cast<uint16_t>(sizeof(image)), image, &length)) {
    logError("CCID getKeyPairPublicKey: readEF failed");
    return -701;
  }
  if (!cardobjects::parsePublicKeyFile(image, length, publicKey)) {
    logError("CCID getKeyPairPublicKey: invalid public key length");
    return -701;
  }
  return 0;
}

// The whole fixed-length image is written, so its zero padding overwrites any longer key stored
// before; an empty or oversized key is refused before any command is sent.
bool PKCS11CCIDDeviceInterface::setKeyPairPublicKey(const char* serial, uint16_t fileId, const Bytes& publicKey) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  const Bytes image = cardobjects::publicKeyFileImage(publicKey);
  if (image.empty()) {
    logError("CCID setKeyPairPublicKey: invalid public key length");
    return false;
  }
  if (!updateEF(serial, fileId, 0, image.data(), static_cast<uint16_t>(image.size()))) {
    logError("CCID setKeyPairPublicKey: updateEF failed");
    return false;
  }
  return true;
}
