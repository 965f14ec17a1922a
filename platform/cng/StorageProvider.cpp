/*
 * Opens the software key storage provider by name and passes its blob imports straight to
 * importKeyBlob; any other provider name opens nothing, and the import flags are accepted but
 * never read.
 */
#include "platform/cng/StorageProvider.h"

#include "platform/cng/KeyBlobs.h"

namespace platform::cng {

const char16_t kMicrosoftSoftwareKeyStorageProvider[] = u"Microsoft Software Key Storage Provider";

KeyHandle StorageProvider::importKey(const char16_t* blobType, const uint8_t* blob, size_t length,
                                     uint32_t /*flags*/) const {
  return importKeyBlob(blobType, blob, length);
}

ProviderHandle openStorageProvider(const char16_t* name) {
  if (!sameBlobType(name, kMicrosoftSoftwareKeyStorageProvider)) return nullptr;
  return std::make_shared<StorageProvider>();
}

}  // namespace platform::cng
