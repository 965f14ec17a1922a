// The certificate operations: store a DER certificate in a free slot, list the stored ones, read
// one back, free an entry. Certificates never exceed what a certificate record holds (3072
// bytes): a longer one is not stored, and a longer stored length is not read.
#include <algorithm>

#include "card/CardObjectFiles.h"
#include "card/CardObjectSteps.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"

using cardobjects::CertEntry;
using cardobjects::CertInfo;

// Checks the arguments before taking the lock. Then, inside the operation handed to
// retryOnSessionLost, it picks the first free slot of the certificate info, writes the certificate
// into that slot's file, and only then writes the info back with the new entry. On success
// *certificateId receives a newly handed-out copy of the id taken from the finished entry,
// kIdLength bytes long. The unnamed string argument is ignored.
int PKCS11CCIDDeviceInterface::setCertificate(const char* deviceId, std::string, const unsigned char* certificate,
                                              int certificateLength, std::string label, const unsigned char* objectId,
                                              int objectIdLength, unsigned char** certificateId,
                                              int* certificateIdLength) {
  if (certificateId == nullptr || certificateIdLength == nullptr || certificate == nullptr || certificateLength <= 0) {
    logError("CCID setCertificate: invalid parameters");
    return -200;
  }
  // Longer certificates stop here, which keeps certificateLength within what the uint16_t casts
  // below can carry: a 3072-byte certificate passes, while 3073 bytes returns -200 before the card
  // is touched.
  if (static_cast<size_t>(certificateLength) > cardobjects::kMaxCertificate) {
    logError("CCID setCertificate: certificate of " + std::to_string(certificateLength) + " bytes exceeds " +
             std::to_string(cardobjects::kMaxCertificate));
    return -200;
  }
  // The mutex is held for the whole operation, retries included. Because it is recursive, methods
  // of this class that lock it themselves, as usableKey and ensureDeviceInfoLoaded do, can run
  // under it.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "setCertificate", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "setCertificate")) return ready;
    CertInfo image;
    // image is a local copy of the certificate info. Nothing of it reaches the card until
    // setCertificateInfo, so every early return below leaves the stored info as it was.
    if (!getCertificateInfo(deviceId, &image)) {
      logError("CCID setCertificate: getCertificateInfo failed");
      return -207;
    }
    // A negative slot means no entry is free. The store-full result 40 is positive, unlike this
    // method's other failures.
    const int slot = image.firstFree();
    if (slot < 0) {
      logError("CCID setCertificate: certificate store is full");
      return 40;
    }
    // These random bytes go into the new entry together with the slot. The id handed out at the
    // end is read back from the finished entry, not from this array.
    uint8_t randomBytes[cardobjects::kIdLength];
    if (!cardsteps::randomId(randomBytes)) {
      logError("CCID setCertificate: random id failed");
      return -207;
    }
    const CertEntry entry = cardobjects::makeCertEntry(static_cast<size_t>(slot), randomBytes,
                                                       static_cast<uint16_t>(certificateLength), label, objectId,
                                                       objectIdLength);
    std::copy(entry.begin(), entry.end(), image.entry(static_cast<size_t>(slot)));
    // The file number counts up from kFirstCertificateFile by slot; for example, slot 2 writes
    // file kFirstCertificateFile + 2.
    const auto file = static_cast<uint16_t>(cardobjects::kFirstCertificateFile + slot);
    // The certificate goes to its file before the info lists it. If this write fails, the info is
    // not written. If the later info write fails, the slot is still free in the stored info, so a
    // later call may take the same slot and overwrite this file.
    if (!updateEF(deviceId, file, 0, certificate, static_cast<uint16_t>(certificateLength))) {
      logError("CCID setCertificate: updateEF failed");
      return -108;
    }
    if (!setCertificateInfo(deviceId, image)) {
      logError("CCID setCertificate: setCertificateInfo failed");
      return -207;
    }
    *certificateId = cardsteps::handOutId(cardobjects::certificateIdOf(entry.data()));
    *certificateIdLength = static_cast<int>(cardobjects::kIdLength);
    return 0;
  });
}

// Rereads the certificate info from the card, keeps its in-use entries as the session's
// certificate cache, and hands out their ids as one block in cache order. *count is set even when
// nothing is stored; in that case -205 is returned and *ids is left untouched.
int PKCS11CCIDDeviceInterface::getCertificateList(const char* deviceId, unsigned char** ids, int* count) {
  if (ids == nullptr || count == nullptr) {
    logError("CCID getCertificateList: invalid parameters");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "getCertificateList", [&]() -> int {
    // The cache is emptied before anything can fail, so any early return leaves it empty and
    // getCertificate then fills it again from the card.
    findSession(deviceId).objectCaches.certificateInfoCache.clear();
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "getCertificateList")) return ready;
    CertInfo image;
    if (!getCertificateInfo(deviceId, &image)) {
      logError("CCID getCertificateList: getCertificateInfo failed");
      return -207;
    }
    std::vector<CertEntry>& cache = findSession(deviceId).objectCaches.certificateInfoCache;
    cache = image.inUseEntries();
    *count = static_cast<int>(cache.size());
    if (cache.empty()) {
      logDebug("CCID getCertificateList: no certificates found");
      return -205;
    }
    std::vector<const uint8_t*> listed;
    for (const CertEntry& entry : cache) listed.push_back(cardobjects::certificateIdOf(entry.data()));
    *ids = cardsteps::handOutIds(listed);
    return 0;
  });
}

// Looks the id up in the session's certificate cache, filling the cache only when it is empty,
// then reads the certificate bytes from the file derived from that id.
int PKCS11CCIDDeviceInterface::getCertificate(const char* deviceId, const unsigned char* certificateId,
                                              VelqorCertificate* certificate) {
  if (certificateId == nullptr || certificate == nullptr) {
    logError("CCID getCertificate: invalid parameters");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "getCertificate", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "getCertificate")) return ready;
    if (findSession(deviceId).objectCaches.certificateInfoCache.empty() && !fillCertificateInfoCache(deviceId)) {
      logError("CCID getCertificate: getCertificateInfo failed");
      return -207;
    }
    const CertEntry* found =
        cardobjects::findCertificate(findSession(deviceId).objectCaches.certificateInfoCache, certificateId);
    if (found == nullptr) {
      logError("CCID getCertificate: certificate not found");
      return -205;
    }
    const CertEntry entry = *found;
    // The record's entry fields are filled before the length check, so after a -701 or -108 return
    // they already hold the entry's data even though no certificate bytes were read.
    cardobjects::fillCertificate(entry.data(), *certificate);
    const uint16_t length = cardobjects::certificateLengthOf(entry.data());
    // The length comes from the stored entry, not from the card file. For example, a stored 4000
    // returns -701 without reading, so readEF is never asked for more than kMaxCertificate bytes.
    if (length > cardobjects::kMaxCertificate) {
      logError("CCID getCertificate: stored certificate length " + std::to_string(length) + " exceeds " +
               std::to_string(cardobjects::kMaxCertificate));
      return -701;
    }
    uint16_t read = 0;
    // Here the file is derived from the id, whereas setCertificate derives it from the slot; both
    // must name the same file for a certificate to read back.
    const uint16_t file = cardobjects::certificateFileOf(cardobjects::certificateIdOf(entry.data()));
    if (!readEF(deviceId, file, 0, length, certificate->certificate, &read)) {
      logError("CCID getCertificate: readEF failed");
      return -108;
    }
    // The reported length is what readEF actually returned, which can be less than the stored
    // length.
    certificate->certificateLength = read;
    return 0;
  });
}

int PKCS11CCIDDeviceInterface::deleteCertificate(const char* deviceId, const unsigned char* certificateId, int,
                                                 std::string password) {
  secure::WipeOnExit wipePassword{&password};
  if (certificateId == nullptr) {
    logError("CCID deleteCertificate: certificateId is null");
    return -200;
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return retryOnSessionLost(deviceId, "deleteCertificate", [&]() -> int {
    if (int ready = cardsteps::readyForObjects(*this, deviceId, "deleteCertificate")) return ready;
    CertInfo image;
    if (!getCertificateInfo(deviceId, &image)) {
      logError("CCID deleteCertificate: getCertificateInfo failed");
      return -207;
    }
    // Only entries in use match, so an id that was already freed returns -205.
    const int slot = image.findInUse(certificateId);
    if (slot < 0) {
      logError("CCID deleteCertificate: certificate not found");
      return -205;
    }
    // Only the local image is cleared; the certificate's file is not written by this method.
    cardobjects::clearCertEntry(image.entry(static_cast<size_t>(slot)));
    // The PIN is checked after the entry is found but before the info is written, so both a wrong
    // password and an unknown id leave the card's info unchanged.
    if (int pin = cardsteps::checkUserPin(*this, deviceId, password, "deleteCertificate", false)) return pin;
    if (!setCertificateInfo(deviceId, image)) {
      logError("CCID deleteCertificate: setCertificateInfo failed");
      return -207;
    }
    return 0;
  });
}
