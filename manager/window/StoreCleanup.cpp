/*
 * Removes from the store each entry whose thumbprint, added-by tag and token serial all match the
 * certificate and token. A failed removal does not stop the loop, and any failure makes the result
 * false.
 */
#include "manager/window/StoreCleanup.h"

#include "manager/DeviceEvents.h"
#include "platform/cert_store/CertificateNames.h"

namespace manager::window {

bool removeCertificateFromStore(platform::cert_store::CertStore& store, const std::vector<uint8_t>& der,
                                const std::string& serial) {
  std::string thumbprint = platform::cert_store::thumbprint(der);
  bool ok = true;
  for (const platform::cert_store::Entry& entry : store.enumerate()) {
    if (entry.thumbprint != thumbprint || entry.addedBy != kStoreAddedBy || entry.tokenSerial != serial) continue;
    std::string error;
    if (!store.remove(entry.thumbprint, error)) ok = false;
  }
  return ok;
}

}  // namespace manager::window
