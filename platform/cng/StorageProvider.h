#pragma once
// The key storage provider the code imports private-key blobs into. Keys imported here have no
// name and are not persisted: they live as long as some handle to them does.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/cng/KeyObject.h"

namespace platform::cng {

extern const char16_t kMicrosoftSoftwareKeyStorageProvider[];  // u"Microsoft Software Key Storage Provider"

constexpr uint32_t kNcryptDoNotFinalizeFlag = 0x400;
constexpr uint32_t kNcryptAllowExportFlag = 0x1;
constexpr uint32_t kNcryptAllowPlaintextExportFlag = 0x2;
constexpr uint32_t kNcryptPersistFlag = 0x80000000;

class StorageProvider {
 public:
  // Imports a key blob of the given type ("RSAPRIVATEBLOB", "ECCPRIVATEBLOB", ...); null when the
  // blob is refused. Every key of this provider may be exported in plain form, so the export
  // policy and finalising that the callers ask for need no state here.
  KeyHandle importKey(const char16_t* blobType, const uint8_t* blob, size_t length, uint32_t flags) const;
};

using ProviderHandle = std::shared_ptr<StorageProvider>;

// Null for any provider other than the software key storage provider.
ProviderHandle openStorageProvider(const char16_t* name);

}  // namespace platform::cng
