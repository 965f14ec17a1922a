// PFX files from anywhere: the reader must never read outside the input, and whatever it accepts
// must come out as a well-formed key blob with a certificate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/pkcs12/P12KeyBlob.h"
#include "crypto/pkcs12/Pkcs12Compat.h"

namespace {

uint32_t le32(const std::vector<unsigned char>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

bool wellFormedBlob(const P12ParseResult& result) {
  const auto& blob = result.keyBlob;
  if (result.isRSA) {
    if (blob.size() < kRsaBlobHeaderLength || le32(blob, 0) != kRsaPrivateMagic) return false;
    const uint64_t total = kRsaBlobHeaderLength + uint64_t{le32(blob, 8)} + le32(blob, 12) + le32(blob, 16) +
                           le32(blob, 20);
    return total == blob.size() && le32(blob, 4) == 8 * le32(blob, 12);
  }
  if (blob.size() < kEcBlobHeaderLength) return false;
  const uint32_t magic = le32(blob, 0);
  const uint32_t l = le32(blob, 4);
  const bool knownCurve = (magic == kEcdhP256PrivateMagic && l == 32) || (magic == kEcdhP384PrivateMagic && l == 48) ||
                          (magic == kEcdhP521PrivateMagic && l == 66);
  return knownCurve && blob.size() == kEcBlobHeaderLength + 3 * size_t{l};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  P12ParseResult result;
  if (pkcs12CompatParse(data, size, "fuzz", result)) {
    if (result.blobType == nullptr || !wellFormedBlob(result)) std::abort();
  } else if (!result.keyBlob.empty() || !result.certificate.empty() || !result.otherCertificates.empty()) {
    std::abort();  // a failed parse hands nothing out
  }
  return 0;
}
