// The handler's instance lifecycle and the answers of a handler that has no device interface.
#include "handler/PKSC11Handler.h"

#include "common/Logging.h"

PKSC11Handler::PKSC11Handler() : PKSC11Handler(DeviceInterfaceFactory::production()) {}

PKSC11Handler::PKSC11Handler(DeviceInterfaceFactory factory) : factory_(std::move(factory)) {}

PKSC11Handler::~PKSC11Handler() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    wipeAesKeyCopies();
  }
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

// Initialisation and device selection: HandlerInit.cpp. Object caches: HandlerCaches.cpp.

// ---- Import, generation and deletion ----

// importPfx, importCertificate, generateKeyPair, updateKeyPairDetails, deleteKeyPair,
// deleteCertificate: HandlerObjects.cpp.

// ---- Signing and decryption (signHash, decrypt: HandlerSigning.cpp) ----

// generateRamdomNumber: HandlerRandom.cpp.

// ---- AES keys ----

// generateAesKey, importAesKey, deleteAesKey: HandlerAesKeys.cpp.

// Host-side services, PKCS #7 signing and AES on the host: HandlerHostServices.cpp,
// HandlerPkcs7.cpp and HandlerHostAes.cpp.

// Passwords and token administration: HandlerPasswords.cpp.

// ---- Fingerprints ----

// Fingerprint operations: HandlerFingerprints.cpp.
