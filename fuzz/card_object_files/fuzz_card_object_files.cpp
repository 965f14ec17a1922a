// The card's object files as the card hands them over: the first byte picks the file (key index,
// certificate index or public-key file), the rest is its content (zero-filled to the file's
// length). Records stay inside their fields, lookups find what the image lists, and a public key
// is handed out only with a length of 1 to 528 that the file really holds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "card/CardObjectFiles.h"

namespace {

using namespace cardobjects;

template <typename Image>
Image imageOf(const uint8_t* data, size_t size) {
  Image image;
  for (size_t i = 0; i < size && i < Image::kLength; ++i) image.bytes[i] = data[i];
  return image;
}

void keyIndex(const uint8_t* data, size_t size) {
  const KeyIdInfo image = imageOf<KeyIdInfo>(data, size);
  const std::vector<KeyEntry> cache = image.inUseEntries();
  for (const KeyEntry& entry : cache) {
    VelqorKeyPair record;
    fillKeyPair(entry.data(), record);
    if (record.objectIdLength > sizeof(record.objectId) || record.label[kMaxLabel] != 0) std::abort();
    if (record.algorithm > 7) std::abort();
    if (image.findInUse(credentialIdOf(entry.data())) < 0 || findKey(cache, credentialIdOf(entry.data())) == nullptr) {
      std::abort();
    }
  }
  const int free = image.firstFree();
  if (free >= 0 && image.inUse(static_cast<size_t>(free))) std::abort();
}

void certIndex(const uint8_t* data, size_t size) {
  const CertInfo image = imageOf<CertInfo>(data, size);
  const std::vector<CertEntry> cache = image.inUseEntries();
  for (const CertEntry& entry : cache) {
    VelqorCertificate record;
    fillCertificate(entry.data(), record);
    if (record.objectIdLength > sizeof(record.objectId) || record.label[kMaxLabel] != 0) std::abort();
    if (findCertificate(cache, certificateIdOf(entry.data())) == nullptr) std::abort();
    (void)certificateFileOf(certificateIdOf(entry.data()));
    (void)certificateLengthOf(entry.data());
  }
}

void publicKeyFile(const uint8_t* data, size_t size) {
  Bytes key;
  if (!parsePublicKeyFile(data, size, &key)) return;
  if (key.empty() || key.size() > kMaxPublicKey || key.size() + 2 > size) std::abort();
  const Bytes image = publicKeyFileImage(key);
  Bytes back;
  if (!parsePublicKeyFile(image.data(), image.size(), &back) || back != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: keyIndex(data + 1, size - 1); break;
    case 1: certIndex(data + 1, size - 1); break;
    default: publicKeyFile(data + 1, size - 1); break;
  }
  return 0;
}
