// The certificate store's sidecar reader and display-name reader on arbitrary bytes. Oracle: a
// sidecar that reads back is written again and must read back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cert_store/CertificateNames.h"
#include "platform/cert_store/Sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  platform::cert_store::simpleDisplayName(std::vector<uint8_t>(data, data + size));
  platform::cert_store::Entry entry;
  if (!platform::cert_store::parseSidecar(text, entry)) return 0;
  platform::cert_store::Entry again;
  std::string written =
      platform::cert_store::sidecarText(entry.displayName, entry.keyProvider, entry.addedBy, entry.tokenSerial);
  if (!platform::cert_store::parseSidecar(written, again)) std::abort();
  bool same = again.displayName == entry.displayName && again.addedBy == entry.addedBy &&
              again.tokenSerial == entry.tokenSerial && again.keyProvider.has_value() == entry.keyProvider.has_value();
  if (same && entry.keyProvider)
    same = again.keyProvider->containerName == entry.keyProvider->containerName &&
           again.keyProvider->providerName == entry.keyProvider->providerName &&
           again.keyProvider->keySpec == entry.keyProvider->keySpec &&
           again.keyProvider->providerType == entry.keyProvider->providerType &&
           again.keyProvider->flags == entry.keyProvider->flags;
  if (!same) std::abort();
  return 0;
}
